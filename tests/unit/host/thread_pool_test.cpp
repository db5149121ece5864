#include "host/thread_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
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

}  // namespace
