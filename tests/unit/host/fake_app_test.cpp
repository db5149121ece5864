// The double must not let a unit test pass on behaviour the real backend lacks: its queues stand for
// different threads, and events reach only the shell's own pages as they are when the event arrives.
#include "host/testing/fake_app.hpp"

#include <gtest/gtest.h>

#include "host/core/thread_check.hpp"

namespace {

using host::testing::FakeApp;
using Queue = FakeApp::Queue;
using json = host::Json;

host::WindowOptions at(const char* label, const char* url) {
  host::WindowOptions o;
  o.label = label;
  o.url = url;
  return o;
}

// Queues one task on each road, each noting where it ran and whether that counts as the main thread.
struct Probe {
  FakeApp app;
  std::vector<std::string> ran;

  Probe() {
    queue("posted", [this](auto fn) { app.post_to_main(fn); });
    queue("spawned", [this](auto fn) { app.tasks().spawn(fn); });
    queue("blocking", [this](auto fn) { app.tasks().spawn_blocking(fn); });
  }
  template <class Road>
  void queue(const std::string& name, Road road) {
    // Whether the task counts as main-thread work is recorded when it runs, not when it is queued.
    road(std::function<void()>([this, name] { ran.push_back(name + (app.on_main_thread() ? " main" : " worker")); }));
  }
};

TEST(FakeAppQueues, RunOnlyTheirOwnWorkAndOnlyPostedWorkCountsAsTheMainThread) {
  struct Case {
    Queue queue;
    std::vector<std::string> ran;
  } cases[] = {
      {Queue::Main, {"posted main"}},
      {Queue::Spawned, {"spawned worker"}},
      {Queue::Blocking, {"blocking worker"}},
  };
  for (const auto& c : cases) {
    // Each case needs a fresh Probe, so that exactly one task sits in the queue under test.
    Probe p;
    EXPECT_TRUE(p.app.on_main_thread());  // the test's own thread stands for the main thread
    EXPECT_EQ(p.app.queued(c.queue), 1u);
    p.app.run_queued(c.queue);
    EXPECT_EQ(p.ran, c.ran);
    EXPECT_EQ(p.app.queued(c.queue), 0u);
    EXPECT_TRUE(p.app.on_main_thread());
  }
  Probe all;
  // The expected order shows that run_pending runs the main queue, then the spawned one, then the
  // blocking one.
  all.app.run_pending();
  EXPECT_EQ(all.ran, (std::vector<std::string>{"posted main", "spawned worker", "blocking worker"}));
}

TEST(FakeAppQueues, WorkQueuedFromATaskWaitsInItsOwnQueue) {
  FakeApp app;
  std::vector<std::string> ran;
  app.tasks().spawn([&] {
    ran.push_back("task");
    // Work posted from a task is only queued, not run inline, and it runs as main-thread work once
    // the main queue runs.
    app.post_to_main([&] { ran.push_back(app.on_main_thread() ? "back on main" : "still on a worker"); });
  });
  app.run_queued(Queue::Spawned);
  EXPECT_EQ(ran, (std::vector<std::string>{"task"}));
  EXPECT_EQ(app.queued(Queue::Main), 1u);
  app.run_queued(Queue::Main);
  EXPECT_EQ(ran, (std::vector<std::string>{"task", "back on main"}));
}

TEST(FakeAppQueues, ScriptResultsArriveOnTheMainQueue) {
  FakeApp app;
  ASSERT_TRUE(app.create_window(at("main", "app://localhost/index.html")));
  std::vector<std::string> got;
  app.tasks().spawn([&] {
    // The script's callback is posted to the main queue even though evaluate_script was called
    // from a spawned task.
    app.window("main")->evaluate_script("1", [&](auto) { got.push_back(app.on_main_thread() ? "main" : "worker"); });
  });
  app.run_queued(Queue::Spawned);
  EXPECT_TRUE(got.empty());
  app.run_pending();
  EXPECT_EQ(got, (std::vector<std::string>{"main"}));
}

TEST(FakeAppEvents, ReachOnlyTheShellsOwnPagesAsTheyAreWhenTheEventArrives) {
  struct Case {
    const char* url_at_emit;
    const char* url_at_delivery;
    bool delivered;
  } cases[] = {
      {"app://localhost/index.html", "app://localhost/index.html", true},
      {"shell://localhost/splash.html", "shell://localhost/splash.html", true},
      {"https://evil.example/", "https://evil.example/", false},
      {"app://localhost.evil.example/", "app://localhost.evil.example/", false},
      {"app://localhost/index.html", "https://evil.example/", false},  // navigated away in between
      {"https://evil.example/", "app://localhost/index.html", true},
  };
  for (const auto& c : cases) {
    FakeApp app;
    ASSERT_TRUE(app.create_window(at("w", c.url_at_emit)));
    app.emit("unread:changed", json{{"count", 3}});
    // The emit is logged at once, but it is delivered only when the main queue runs.
    EXPECT_EQ(app.calls().back(), "emit unread:changed {\"count\":3}");
    // The window navigates between the emit and its delivery, so the URL it has at delivery
    // decides the outcome.
    ASSERT_TRUE(app.window("w")->navigate(c.url_at_delivery));
    EXPECT_TRUE(app.fake_window("w")->events().empty());  // not before the main queue runs
    app.run_queued(Queue::Main);
    auto events = app.fake_window("w")->events();
    if (c.delivered) {
      EXPECT_EQ(events, (std::vector<std::pair<std::string, json>>{{"unread:changed", json{{"count", 3}}}}))
          << c.url_at_emit << " -> " << c.url_at_delivery;
    } else {
      EXPECT_TRUE(events.empty()) << c.url_at_emit << " -> " << c.url_at_delivery;
    }
  }
}

// Only the death test below calls this; the attribute keeps the compiler quiet when thread checks
// are compiled out.
[[maybe_unused]] void main_thread_only(host::App& app) { QASSERT_MAIN_THREAD(app); }

TEST(ThreadCheck, StopsAMainThreadOnlyCallFromASpawnedOrBlockingTask) {
  // Release builds run no thread checks, so there is nothing to test.
  if (!host::thread_checks()) GTEST_SKIP() << "release builds check no thread rules";
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  for (Queue queue : {Queue::Spawned, Queue::Blocking}) {
    EXPECT_DEATH(
        {
          FakeApp app;
          auto task = [&app] { main_thread_only(app); };
          queue == Queue::Spawned ? app.tasks().spawn(task) : app.tasks().spawn_blocking(task);
          app.run_pending();
        },
        "main_thread_only runs on the main thread only");
  }
  FakeApp app;
  app.post_to_main([&app] { main_thread_only(app); });
  // Work posted to main counts as the main thread, so the same call passes the check here.
  app.run_pending();  // posted work is on the main thread: no stop
}

}  // namespace
