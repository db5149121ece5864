// The main-thread queue of the real backend, on the default main context of this thread.
#include "main_queue.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "deadline.hpp"

namespace {

using host::gtk::MainQueue;

// Turns the default main context until `done` holds, at most the suite's deadline: a missed wake-up
// fails the test instead of hanging it.
template <class Done>
bool turn_until(Done done) {
  bool late = false;
  host::GSourcePtr guard(g_timeout_source_new(static_cast<guint>(quibel::test::deadline().count())));
  g_source_set_callback(
      guard.get(),
      [](gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &late, nullptr);
  g_source_attach(guard.get(), nullptr);
  while (!done() && !late) g_main_context_iteration(nullptr, TRUE);
  return !late;
}

// Runs `fn` from a source of higher priority than the queue's, as a page message arrives in the
// middle of a turn of the loop; turns the loop once.
void in_next_turn(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  g_main_context_iteration(nullptr, TRUE);
}

TEST(MainQueue, RunsWorkFromAnyThreadOnThisOneInOrderAndWhatABatchPostsInTheNextTurn) {
  MainQueue q;
  std::vector<std::string> ran;
  const auto self = std::this_thread::get_id();
  auto task = [&](std::string name) {
    return [&ran, self, name] { ran.push_back(name + (std::this_thread::get_id() == self ? "" : " elsewhere")); };
  };
  q.post(task("a"), MainQueue::Late::Drop);
  std::thread([&] { q.post(task("b"), MainQueue::Late::Keep); }).join();
  q.post(
      [&] {
        ran.push_back("c");
        q.post(task("d, posted by c"), MainQueue::Late::Drop);
      },
      MainQueue::Late::Drop);
  g_main_context_iteration(nullptr, TRUE);
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "b", "c"}));
  g_main_context_iteration(nullptr, TRUE);
  EXPECT_EQ(ran.back(), "d, posted by c");

  // A post from another thread wakes a loop that waits for work.
  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    q.post(task("e"), MainQueue::Late::Drop);
  });
  EXPECT_TRUE(turn_until([&] { return ran.back() == "e"; }));
  late.join();
}

TEST(MainQueue, RunsAtOnceOnlyTheFirstOfATurnAndNothingAheadOfWaitingWork) {
  MainQueue q;
  std::vector<std::string> ran;
  auto task = [&ran](std::string name) { return [&ran, name] { ran.push_back(name); }; };
  in_next_turn([&] {
    q.run_or_post(task("first"), MainQueue::Late::Keep);
    EXPECT_EQ(ran, (std::vector<std::string>{"first"}));  // at once
    q.run_or_post(task("second"), MainQueue::Late::Keep);
    EXPECT_EQ(ran.size(), 1u);  // the rest of the turn's answers wait for the batch
  });
  turn_until([&] { return ran.size() == 2; });
  EXPECT_EQ(ran.back(), "second");

  ran.clear();
  g_main_context_iteration(nullptr, FALSE);  // a turn with nothing to do: the next may run one at once
  std::thread([&] { q.post(task("waiting"), MainQueue::Late::Drop); }).join();
  in_next_turn([&] { q.run_or_post(task("after it"), MainQueue::Late::Keep); });
  EXPECT_TRUE(ran.empty());
  turn_until([&] { return ran.size() == 2; });
  EXPECT_EQ(ran, (std::vector<std::string>{"waiting", "after it"}));

  // An answer given by a task of a batch waits for the rest of that batch.
  ran.clear();
  g_main_context_iteration(nullptr, FALSE);
  q.post(
      [&] {
        ran.push_back("a");
        q.run_or_post(task("answer of a"), MainQueue::Late::Keep);
      },
      MainQueue::Late::Drop);
  q.post(task("b"), MainQueue::Late::Drop);
  turn_until([&] { return ran.size() == 3; });
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "b", "answer of a"}));
}

// Writes down, when the work holding it is destroyed, on which thread that happened.
struct Held {
  std::vector<std::string>& gone;
  std::string name;
  std::thread::id main;
  ~Held() { gone.push_back(name + (std::this_thread::get_id() == main ? " on main" : " elsewhere")); }
};

TEST(MainQueue, OnceClosedItRunsNothingDropsDropWorkAtOnceAndKeepsKeepWorkForTheMainThread) {
  std::vector<std::string> gone;
  bool ran = false;
  const auto main = std::this_thread::get_id();
  auto work = [&](std::string name) {
    return [&ran, held = std::shared_ptr<Held>(new Held{gone, std::move(name), main})] { ran = true; };
  };
  {
    MainQueue q;
    q.post(work("waiting drop"), MainQueue::Late::Drop);
    q.post(work("waiting keep"), MainQueue::Late::Keep);
    q.close();
    EXPECT_EQ(gone, (std::vector<std::string>{"waiting drop on main"}));
    std::thread([&] {
      q.post(work("later drop"), MainQueue::Late::Drop);  // a waiter on it sees a broken promise now
      q.post(work("later keep"), MainQueue::Late::Keep);
    }).join();
    q.run_or_post(work("later keep at once"), MainQueue::Late::Keep);
    EXPECT_EQ(gone, (std::vector<std::string>{"waiting drop on main", "later drop elsewhere"}));
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }
  EXPECT_FALSE(ran);
  EXPECT_EQ(gone, (std::vector<std::string>{"waiting drop on main", "later drop elsewhere", "waiting keep on main",
                                            "later keep on main", "later keep at once on main"}));
}

}  // namespace
