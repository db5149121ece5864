// Work for the main thread: one source of the default main context runs it, first in first out, in
// batches, so a burst of posts (answers to many page calls at once) costs one main-loop dispatch per
// batch rather than one source each. Internal to host/gtk.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "host/core/glib_ref.hpp"

namespace host::gtk {

class MainQueue {
 public:
  // What becomes of work that can no longer run because the main loop has ended.
  enum class Late {
    Drop,  // destroyed at once, on whatever thread: a waiter sees a broken promise
    Keep,  // kept unrun and destroyed on the main thread with the queue: it holds WebKit references
  };

  // Main thread: attaches the queue's source to the default main context. Made on the main thread,
  // the queue knows it from then on.
  MainQueue();
  // Main thread.
  ~MainQueue();
  MainQueue(const MainQueue&) = delete;
  MainQueue& operator=(const MainQueue&) = delete;

  // Thread: any.
  void post(std::function<void()> fn, Late late);
  // Main thread: runs `fn` at once when nothing waits and nothing else ran this way since the loop
  // last went round; otherwise posts it. So a lone answer goes out without waiting for the next
  // turn of the loop, and the answers of a burst still go out together, which is faster for them.
  void run_or_post(std::function<void()> fn, Late late);
  // Main thread, once the main loop has ended: nothing queued runs any more, now or later.
  void close();
  bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

 private:
  struct Source;
  struct Item {
    std::function<void()> fn;
    Late late;
  };
  // Main thread: runs what was queued when it started; later work waits for the next dispatch, so
  // the loop's other sources get their turn in between.
  void run_batch();
  // Under mutex_: keeps `item` when it must go on the main thread; otherwise hands it back to drop.
  std::function<void()> shelve(Item item);

  const std::thread::id main_thread_ = std::this_thread::get_id();
  std::mutex mutex_;
  std::deque<Item> queue_;
  std::atomic<bool> pending_{false};  // queue_ is not empty
  bool ran_at_once_ = false;          // main thread: run_or_post ran something in this turn
  std::vector<std::function<void()>> kept_;
  bool closed_ = false;  // set on the main thread, under mutex_
  GSourcePtr source_;
};

}  // namespace host::gtk
