/*
 * In-memory test double of the app and its task runtime. Every call is appended as a text line to
 * calls_. Posted and spawned work waits in a single deque, tagged with its queue, until a test
 * drains it with run_pending or run_queued. Draining takes one item at a time under the mutex and
 * runs it after the lock is released, so work can queue more work and the same loop picks it up.
 * While work runs, a thread_local names the double and queue it belongs to, and on_main_thread
 * reads that before comparing thread ids.
 */
#include "host/testing/fake_app.hpp"

#include "host/core/origin.hpp"

namespace host::testing {
namespace {

// The queue whose work this thread is running, and for which double.
struct Running {
  const FakeApp* app = nullptr;
  FakeApp::Queue queue = FakeApp::Queue::Main;
};
// Each thread has its own copy; app stays nullptr on a thread that is not running any double's
// work, so the thread-id check applies there.
thread_local Running running;

}  // namespace

std::chrono::steady_clock::time_point ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}
std::chrono::system_clock::time_point ManualClock::wall_now() const {
  std::lock_guard lock(mutex_);
  return wall_;
}
// Returns at once and moves both clocks forward by d, so timed waits finish immediately; for
// example, sleep_for(5s) moves now() and wall_now() ahead 5s. If a stop was already requested, it
// returns false and the clocks stay put.
bool ManualClock::sleep_for(std::chrono::nanoseconds d, std::stop_token stop) {
  if (stop.stop_requested()) return false;
  std::lock_guard lock(mutex_);
  now_ += d;
  wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  return true;
}

// The call is recorded before the failure check, so an operation made to fail still appears in
// calls().
VoidResult FakeWindow::op(const std::string& name) {
  app_.record("window " + options_.label + " " + name);
  std::lock_guard lock(mutex_);
  if (failing_.count(name) != 0) return quibel::err(name + " failed");
  return {};
}

VoidResult FakeWindow::close() {
  auto r = op("close");
  // Only a successful close drops the label from the app, after which window(label) gives nullptr;
  // callers holding the shared_ptr keep the object.
  if (r) app_.forget_window(options_.label);
  return r;
}

VoidResult FakeWindow::navigate(const std::string& url) {
  auto r = op("navigate " + url);
  if (r) {
    std::lock_guard lock(mutex_);
    url_ = url;
  }
  return r;
}

std::string FakeWindow::url() const {
  std::lock_guard lock(mutex_);
  return url_;
}

void FakeWindow::evaluate_script(const std::string& script, ScriptDone done) {
  app_.record("window " + options_.label + " eval " + script);
  // The callback is never run inline: it waits on the main queue and receives a default Json, so a
  // test must drain the main queue to see it.
  if (done) app_.post_to_main([done = std::move(done)] { done(host::Json()); });
}

std::vector<std::pair<std::string, host::Json>> FakeWindow::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

void FakeWindow::deliver(const std::string& event, const host::Json& payload) {
  std::lock_guard lock(mutex_);
  events_.emplace_back(event, payload);
}

FakeApp::FakeApp(AppPaths paths, std::vector<std::string> launch_args)
    : paths_(std::move(paths)), launch_args_(std::move(launch_args)) {}

void FakeApp::exit(int code) {
  record("exit " + std::to_string(code));
  std::lock_guard lock(mutex_);
  exit_code_ = code;
  // Requesting stop makes stopping() report stop, so a later sleep_for given that token returns
  // false without advancing.
  stop_.request_stop();
}

void FakeApp::restart() {
  record("restart");
  std::lock_guard lock(mutex_);
  restarted_ = true;
  stop_.request_stop();
}

void FakeApp::enqueue(Queue queue, std::function<void()> fn) {
  std::lock_guard lock(mutex_);
  pending_.push_back(Work{queue, std::move(fn)});
}
void FakeApp::post_to_main(std::function<void()> fn) { enqueue(Queue::Main, std::move(fn)); }
void FakeApp::spawn(std::function<void()> task) { enqueue(Queue::Spawned, std::move(task)); }
void FakeApp::spawn_loop(std::function<void()> loop) { enqueue(Queue::Spawned, std::move(loop)); }
void FakeApp::spawn_blocking(std::function<void()> task) { enqueue(Queue::Blocking, std::move(task)); }

bool FakeApp::on_main_thread() const {
  // While this double runs work, the queue decides: a spawned task run on the test thread still
  // gives false. Otherwise the thread id is compared with the one captured at construction.
  if (running.app == this) return running.queue == Queue::Main;
  return std::this_thread::get_id() == main_thread_;
}

// The front-to-back scan keeps first-in, first-out order within the filter, and items skipped by
// the filter keep their places.
std::optional<FakeApp::Work> FakeApp::take(std::optional<Queue> queue) {
  std::lock_guard lock(mutex_);
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    if (queue && it->queue != *queue) continue;
    Work work = std::move(*it);
    pending_.erase(it);
    return work;
  }
  return std::nullopt;
}

void FakeApp::run_one(Work work) {
  // Restore puts back the previous thread_local on scope exit, even if fn throws, so work that
  // itself calls run_pending leaves the outer queue context intact.
  struct Restore {
    Running saved = running;
    ~Restore() { running = saved; }
  } restore;
  running = Running{this, work.queue};
  work.fn();
}

// take is called again after each item, so work queued by running work is picked up in the same
// call, and the call returns only once the deque is empty.
void FakeApp::run_pending() {
  while (auto work = take(std::nullopt)) run_one(std::move(*work));
}

void FakeApp::run_queued(Queue queue) {
  while (auto work = take(queue)) run_one(std::move(*work));
}

std::size_t FakeApp::queued(Queue queue) const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& work : pending_) n += work.queue == queue ? 1 : 0;
  return n;
}

std::shared_ptr<Window> FakeApp::window(const std::string& label) { return fake_window(label); }

std::vector<std::string> FakeApp::window_labels() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> labels;
  for (const auto& [label, w] : windows_) labels.push_back(label);
  return labels;
}

std::shared_ptr<FakeWindow> FakeApp::fake_window(const std::string& label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

quibel::Result<std::shared_ptr<Window>, std::string> FakeApp::create_window(const WindowOptions& options) {
  record("create_window " + options.label + " " + options.url);
  std::lock_guard lock(mutex_);
  // The window is built before the label check; on a duplicate label the new one is discarded and
  // the existing window stays.
  auto w = std::make_shared<FakeWindow>(*this, options);
  if (!windows_.emplace(options.label, w).second) return quibel::err("a window with the label " + options.label + " already exists");
  return std::shared_ptr<Window>(w);
}

void FakeApp::forget_window(const std::string& label) {
  std::lock_guard lock(mutex_);
  windows_.erase(label);
}

void FakeApp::emit(const std::string& event, const host::Json& payload) {
  // The replace handler keeps dump from throwing on invalid UTF-8 in the payload while recording.
  record("emit " + event + " " + payload.dump(-1, ' ', false, host::Json::error_handler_t::replace));
  // The origin counts as it is when the event arrives, not when it was sent.
  post_to_main([this, event, payload] {
    // Targets are copied under the app lock and delivered after it is released, so url() and
    // deliver take only each window's own mutex.
    std::vector<std::shared_ptr<FakeWindow>> targets;
    {
      std::lock_guard lock(mutex_);
      for (const auto& [label, w] : windows_) targets.push_back(w);
    }
    for (const auto& w : targets) {
      if (host::is_shell_origin(w->url())) w->deliver(event, payload);
    }
  });
}

void FakeApp::record(std::string line) {
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(line));
}

std::vector<std::string> FakeApp::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

void FakeApp::clear_calls() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}

std::optional<int> FakeApp::exit_code() const {
  std::lock_guard lock(mutex_);
  return exit_code_;
}

bool FakeApp::restarted() const {
  std::lock_guard lock(mutex_);
  return restarted_;
}

quibel::Result<std::shared_ptr<update::Updater>, std::string> FakeApp::updater() {
  std::lock_guard lock(mutex_);
  if (!updater_) return quibel::err(std::string("no updater is configured"));
  return updater_;
}

void FakeApp::set_updater(std::shared_ptr<update::Updater> updater) {
  std::lock_guard lock(mutex_);
  updater_ = std::move(updater);
}

}  // namespace host::testing
