/*
 * Runs work on named threads. ThreadPool hands posted functions out in FIFO order to its threads;
 * close drops queued work and refuses any more, while destruction lets the queue drain and then
 * joins. Runtime owns two pools and its loop threads; its destructor requests the stop, closes
 * both pools, joins the loops and then the pool threads. Every task runs through run_task, so an
 * exception is logged instead of ending the thread.
 */
#include <pthread.h>

#include <algorithm>
#include <exception>
#include <string_view>

#include "host/log.hpp"
#include "host/thread_pool.hpp"

namespace host {
namespace {

constexpr const char* kTarget = "quibel_desktop::tasks";

// No exception leaves a thread of the runtime.
void run_task(std::string_view where, const std::function<void()>& task) {
  try {
    task();
  } catch (const std::exception& e) {
    QLOG_ERROR(kTarget, "task on {} failed: {}", where, e.what());
  } catch (...) {
    QLOG_ERROR(kTarget, "task on {} failed", where);
  }
}

void name_thread(std::thread& t, std::string_view name) {
  // Linux allows 15 characters plus the terminator and rejects longer names, hence the cut;
  // "quibel-blocking" fits exactly.
  pthread_setname_np(t.native_handle(), std::string(name.substr(0, 15)).c_str());
}

constexpr std::string_view kLoopThread = "quibel-loop";

}  // namespace

ThreadPool::ThreadPool(std::string name, unsigned threads) : name_(std::move(name)) {
  // Zero becomes one, so posted work always has a thread to run on.
  threads = std::max(1u, threads);
  for (unsigned i = 0; i < threads; ++i) {
    threads_.emplace_back([this] { work(); });
    name_thread(threads_.back(), name_);
  }
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_all();
  join();
}

void ThreadPool::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;  // `task` goes with this frame, after the lock
    queue_.push_back(std::move(task));
  }
  ready_.notify_one();
}

void ThreadPool::close() {
  std::deque<std::function<void()>> dropped;  // destroyed after the lock: what they hold may post
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(queue_);
  }
  ready_.notify_all();
}

void ThreadPool::join() {
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

void ThreadPool::work() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [this] { return stopping_ || closed_ || !queue_.empty(); });
      // After stopping_, workers keep taking tasks until the queue is empty; after closed_, the
      // queue was swapped out, so they return at once.
      if (queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    run_task(name_, task);
  }
}

bool SystemClock::sleep_for(std::chrono::nanoseconds d, std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  // The predicate is never true, so the wait ends only on the timeout or a stop request, and the
  // return value tells which.
  cv.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

Runtime::Runtime(unsigned workers) : workers_("quibel-worker", workers), blocking_("quibel-blocking", 4) {}

Runtime::~Runtime() {
  stop_.request_stop();
  workers_.close();
  blocking_.close();
  std::vector<std::thread> loops;
  {
    std::lock_guard lock(loops_mutex_);
    loops_closed_ = true;
    loops.swap(loops_);
  }
  for (auto& t : loops) t.join();
  workers_.join();
  blocking_.join();
}

void Runtime::spawn_loop(std::function<void()> loop) {
  std::lock_guard lock(loops_mutex_);
  if (loops_closed_) return;
  loops_.emplace_back([loop = std::move(loop)] { run_task(kLoopThread, loop); });
  name_thread(loops_.back(), kLoopThread);
}

}  // namespace host
