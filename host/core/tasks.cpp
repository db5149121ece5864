#include <pthread.h>

#include <algorithm>
#include <exception>

#include "host/log.hpp"
#include "host/thread_pool.hpp"

namespace host {

ThreadPool::ThreadPool(std::string name, unsigned threads) : name_(std::move(name)) {
  threads = std::max(1u, threads);
  for (unsigned i = 0; i < threads; ++i) {
    threads_.emplace_back([this] { work(); });
    pthread_setname_np(threads_.back().native_handle(), name_.substr(0, 15).c_str());
  }
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_all();
  for (auto& t : threads_) t.join();
}

void ThreadPool::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(task));
  }
  ready_.notify_one();
}

void ThreadPool::work() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      task();
    } catch (const std::exception& e) {
      QLOG_ERROR("quibel_desktop", "task on {} failed: {}", name_, e.what());
    } catch (...) {
      QLOG_ERROR("quibel_desktop", "task on {} failed", name_);
    }
  }
}

bool SystemClock::sleep_for(std::chrono::nanoseconds d, std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

Runtime::Runtime()
    : workers_("quibel-worker", std::max(2u, std::thread::hardware_concurrency())),
      blocking_("quibel-blocking", 4) {}

Runtime::~Runtime() { stop_.request_stop(); }

}  // namespace host
