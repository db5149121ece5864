#include "bundle/work_pool.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "host/thread_pool.hpp"

namespace quibel::bundle {
namespace {

// Counted once: the count is read from /sys on every call.
unsigned pool_threads() {
  static const unsigned n = std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
  return n;
}

// The bundle's own pool, beside the runtime's two: a sync hashes and copies thousands of files at
// once, and on the blocking pool, which keychain calls and installs share, that work would queue
// them behind it. Its named threads only compute and touch files; they never reach the main thread.
host::ThreadPool& pool() {
  static host::ThreadPool p("quibel-bundle", pool_threads());
  return p;
}

// What the caller of parallel_for and its helpers share. The helpers hold it, so one that starts
// after the caller returned finds nothing left to take and touches nothing of the caller's.
struct Loop {
  std::size_t count;
  std::function<void(std::size_t)> fn;
  std::atomic<std::size_t> next{0};
  std::mutex mutex;  // guards running, thrown
  std::condition_variable idle;
  std::size_t running = 0;  // helpers at work
  std::exception_ptr thrown;

  void work() {
    try {
      for (std::size_t i; (i = next.fetch_add(1)) < count;) fn(i);
    } catch (...) {
      next = count;
      std::lock_guard lock(mutex);
      if (!thrown) thrown = std::current_exception();
    }
  }
  void help() {
    {
      std::lock_guard lock(mutex);
      if (next >= count) return;
      ++running;
    }
    work();
    std::lock_guard lock(mutex);
    if (--running == 0) idle.notify_all();
  }
};

}  // namespace

unsigned file_work_threads() { return pool_threads(); }

void post_file_work(std::function<void()> task) { pool().post(std::move(task)); }

void parallel_for(std::size_t count, const std::function<void(std::size_t)>& fn) {
  if (count == 0) return;
  auto loop = std::make_shared<Loop>();
  loop->count = count;
  loop->fn = fn;
  const std::size_t helpers = std::min<std::size_t>(pool_threads(), count) - 1;
  for (std::size_t h = 0; h < helpers; ++h) post_file_work([loop] { loop->help(); });
  loop->work();
  // Every index is taken now: only the helpers still at work are waited for.
  std::unique_lock lock(loop->mutex);
  loop->idle.wait(lock, [&] { return loop->running == 0; });
  if (loop->thrown) std::rethrow_exception(loop->thrown);
}

}  // namespace quibel::bundle
