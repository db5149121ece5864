// A fixed pool of threads running queued tasks in order of arrival; the real async runtime.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/tasks.hpp"

namespace host {

class ThreadPool {
 public:
  ThreadPool(std::string name, unsigned threads);
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;
  // Runs what is queued (unless the pool was closed), then joins.
  ~ThreadPool();

  // Thread: any. Once the pool is closed the task is dropped (destroyed at once, on this thread).
  void post(std::function<void()> task);
  // Thread: any. Drops what is queued and takes nothing more; the tasks running now run to their end.
  void close();
  // Thread: any but the pool's, once closed: waits for the tasks still running.
  void join();

 private:
  void work();

  std::string name_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;  // the pool is going: its threads end once the queue is empty
  bool closed_ = false;    // nothing more is queued
  std::vector<std::thread> threads_;
};

class SystemClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point now() const override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point wall_now() const override { return std::chrono::system_clock::now(); }
  bool sleep_for(std::chrono::nanoseconds d, std::stop_token stop) override;
};

// The runtime of a running application: workers, a blocking pool, a thread per loop and the system
// clock.
class Runtime final : public Tasks {
 public:
  explicit Runtime(unsigned workers = std::max(2u, std::thread::hardware_concurrency()));
  // Stops: the loops end, what is queued is dropped, and the tasks running now are waited for. Both
  // pools are closed before either is joined, so a task that spawns while the runtime goes has its
  // task dropped, never queued on a pool that is gone.
  ~Runtime() override;
  void spawn(std::function<void()> task) override { workers_.post(std::move(task)); }
  void spawn_loop(std::function<void()> loop) override;
  void spawn_blocking(std::function<void()> task) override { blocking_.post(std::move(task)); }
  Clock& clock() override { return clock_; }
  std::stop_token stopping() const override { return stop_.get_token(); }
  void request_stop() { stop_.request_stop(); }

 private:
  std::stop_source stop_;
  SystemClock clock_;
  ThreadPool workers_;
  ThreadPool blocking_;
  std::mutex loops_mutex_;
  std::vector<std::thread> loops_;
  bool loops_closed_ = false;  // the runtime is going: a loop spawned now would end at once
};

}  // namespace host
