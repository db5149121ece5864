#include "main_queue.hpp"

#include "host/core/thread_check.hpp"
#include "host/guard.hpp"

namespace host::gtk {
namespace {

constexpr const char* kTarget = "quibel_desktop::main_queue";

}  // namespace

// Ready while work waits; the loop asks each time it goes round, so a post from the main thread
// needs no wake-up.
struct MainQueue::Source {
  GSource base;
  MainQueue* queue;

  static bool has_work(GSource* s) {
    return reinterpret_cast<Source*>(s)->queue->pending_.load(std::memory_order_acquire);
  }
  static gboolean prepare(GSource* s, gint* timeout) {
    *timeout = -1;
    reinterpret_cast<Source*>(s)->queue->ran_at_once_ = false;  // a new turn of the loop
    return has_work(s) ? TRUE : FALSE;
  }
  static gboolean check(GSource* s) { return has_work(s) ? TRUE : FALSE; }
  static gboolean dispatch(GSource* s, GSourceFunc, gpointer) {
    reinterpret_cast<Source*>(s)->queue->run_batch();
    return G_SOURCE_CONTINUE;
  }
  static GSourceFuncs funcs;
};

GSourceFuncs MainQueue::Source::funcs = {prepare, check, dispatch, nullptr, nullptr, nullptr};

MainQueue::MainQueue() : source_(g_source_new(&Source::funcs, sizeof(Source))) {
  reinterpret_cast<Source*>(source_.get())->queue = this;
  g_source_attach(source_.get(), nullptr);
}

MainQueue::~MainQueue() {
  QASSERT_MAIN_THREAD(*this);
  source_.reset();
}

void MainQueue::post(std::function<void()> fn, Late late) {
  std::function<void()> dropped;  // destroyed after the lock
  {
    std::lock_guard lock(mutex_);
    if (closed_) {
      dropped = shelve(Item{std::move(fn), late});
      return;
    }
    queue_.push_back(Item{std::move(fn), late});
    pending_.store(true, std::memory_order_release);
  }
  if (std::this_thread::get_id() != main_thread_) g_main_context_wakeup(g_source_get_context(source_.get()));
}

void MainQueue::run_or_post(std::function<void()> fn, Late late) {
  QASSERT_MAIN_THREAD(*this);
  // Work that waits, or that is running in a batch now, goes first: nothing overtakes it. (closed_
  // changes on this thread only, so it is read here without the lock.)
  if (closed_ || ran_at_once_ || pending_.load(std::memory_order_acquire)) return post(std::move(fn), late);
  ran_at_once_ = true;
  (void)guarded(kTarget, "main-thread task", fn);
}

std::function<void()> MainQueue::shelve(Item item) {
  if (item.late == Late::Drop) return std::move(item.fn);
  kept_.push_back(std::move(item.fn));
  return {};
}

void MainQueue::close() {
  QASSERT_MAIN_THREAD(*this);
  std::vector<std::function<void()>> dropped;  // destroyed after the lock, here on the main thread
  std::lock_guard lock(mutex_);
  closed_ = true;
  pending_.store(false, std::memory_order_release);
  for (auto& item : queue_) {
    if (auto fn = shelve(std::move(item))) dropped.push_back(std::move(fn));
  }
  queue_.clear();
}

void MainQueue::run_batch() {
  QASSERT_MAIN_THREAD(*this);
  ran_at_once_ = true;  // what the batch's tasks hand to run_or_post waits for the batch
  std::deque<Item> batch;
  {
    std::lock_guard lock(mutex_);
    batch.swap(queue_);
    pending_.store(false, std::memory_order_release);
  }
  while (!batch.empty()) {
    // Each task is destroyed as soon as it has run, as what it holds may be the last of something.
    auto fn = std::move(batch.front().fn);
    batch.pop_front();
    (void)guarded(kTarget, "main-thread task", fn);
  }
}

}  // namespace host::gtk
