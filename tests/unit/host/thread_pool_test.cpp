#include "host/thread_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>

#include "deadline.hpp"

namespace {

TEST(ThreadPool, RunsEveryTaskBeforeItIsDestroyedAndSurvivesAThrowingTask) {
  std::atomic<int> done{0};
  {
    host::ThreadPool pool("test", 3);
    pool.post([] { throw std::runtime_error("a failing task"); });
    for (int i = 0; i < 100; ++i) pool.post([&done] { ++done; });
  }
  EXPECT_EQ(done.load(), 100);
}

TEST(SystemClock, SleepEndsEarlyWhenStopped) {
  host::SystemClock clock;
  std::stop_source stop;
  std::thread t([&stop] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop.request_stop();
  });
  EXPECT_FALSE(clock.sleep_for(std::chrono::hours(1), stop.get_token()));
  t.join();
  EXPECT_TRUE(clock.sleep_for(std::chrono::milliseconds(1), std::stop_source().get_token()));
}

TEST(Runtime, LoopsSleepOnThreadsOfTheirOwnAndEndWithTheRuntime) {
  std::atomic<int> ended{0};
  {
    host::Runtime runtime(1);
    for (int i = 0; i < 2; ++i) {
      runtime.spawn_loop([&runtime, &ended] {
        while (runtime.clock().sleep_for(std::chrono::hours(1), runtime.stopping())) {
        }
        ++ended;
      });
    }
    std::promise<void> ran;
    runtime.spawn([&ran] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(quibel::test::deadline()), std::future_status::ready);
    EXPECT_EQ(ended.load(), 0);
  }
  EXPECT_EQ(ended.load(), 2);
}

// The runtime goes while a worker still runs: what is queued on either pool is dropped unrun, and so
// is what that worker spawns on the way out, on the worker pool or the blocking pool (never queued on
// a pool that is gone). Dropped tasks are destroyed: what they hold is released.
TEST(Runtime, StoppingDropsWhatIsQueuedAndWhatIsSpawnedWhileItGoes) {
  std::atomic<int> ran{0};
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watch = held;
  std::promise<void> running;
  {
    host::Runtime runtime(1);
    runtime.spawn([&runtime, &ran, &running, held] {
      running.set_value();
      while (runtime.clock().sleep_for(std::chrono::hours(1), runtime.stopping())) {
      }
      for (int i = 0; i < 50; ++i) {
        runtime.spawn([&ran, held] { ++ran; });
        runtime.spawn_blocking([&ran, held] { ++ran; });
      }
    });
    ASSERT_EQ(running.get_future().wait_for(quibel::test::deadline()), std::future_status::ready);
    // Queued behind the busy worker.
    for (int i = 0; i < 10; ++i) runtime.spawn([&ran, held] { ++ran; });
    held.reset();
  }
  EXPECT_EQ(ran.load(), 0);
  EXPECT_TRUE(watch.expired());
}

TEST(ThreadPool, AClosedPoolDropsWhatIsPostedAndStillEndsItsRunningTask) {
  std::atomic<bool> ended{false}, ran{false};
  std::promise<void> started, release;
  auto go = release.get_future().share();
  host::ThreadPool pool("test", 1);
  pool.post([&, go] {
    started.set_value();
    go.wait();
    ended = true;
  });
  started.get_future().wait();
  pool.close();
  pool.post([&ran] { ran = true; });
  release.set_value();
  pool.join();
  EXPECT_TRUE(ended.load());
  EXPECT_FALSE(ran.load());
}

}  // namespace
