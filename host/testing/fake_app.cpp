#include "host/testing/fake_app.hpp"

namespace host::testing {

std::chrono::steady_clock::time_point ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}
std::chrono::system_clock::time_point ManualClock::wall_now() const {
  std::lock_guard lock(mutex_);
  return wall_;
}
bool ManualClock::sleep_for(std::chrono::nanoseconds d, std::stop_token stop) {
  if (stop.stop_requested()) return false;
  std::lock_guard lock(mutex_);
  now_ += d;
  wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  return true;
}

VoidResult FakeWindow::op(const std::string& name) {
  app_.record("window " + options_.label + " " + name);
  std::lock_guard lock(mutex_);
  if (failing_.count(name) != 0) return quibel::err(name + " failed");
  return {};
}

VoidResult FakeWindow::close() {
  auto r = op("close");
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
  if (done) done(host::Json());
}


FakeApp::FakeApp(AppPaths paths, std::vector<std::string> launch_args)
    : paths_(std::move(paths)), launch_args_(std::move(launch_args)) {}

void FakeApp::exit(int code) {
  record("exit " + std::to_string(code));
  std::lock_guard lock(mutex_);
  exit_code_ = code;
  stop_.request_stop();
}

void FakeApp::restart() {
  record("restart");
  std::lock_guard lock(mutex_);
  restarted_ = true;
  stop_.request_stop();
}

void FakeApp::post_to_main(std::function<void()> fn) {
  std::lock_guard lock(mutex_);
  pending_.push_back(std::move(fn));
}
void FakeApp::spawn(std::function<void()> task) { post_to_main(std::move(task)); }
void FakeApp::spawn_blocking(std::function<void()> task) { post_to_main(std::move(task)); }

void FakeApp::run_pending() {
  for (;;) {
    std::function<void()> next;
    {
      std::lock_guard lock(mutex_);
      if (pending_.empty()) return;
      next = std::move(pending_.front());
      pending_.pop_front();
    }
    next();
  }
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
  auto w = std::make_shared<FakeWindow>(*this, options);
  if (!windows_.emplace(options.label, w).second) return quibel::err("a window with the label " + options.label + " already exists");
  return std::shared_ptr<Window>(w);
}

void FakeApp::forget_window(const std::string& label) {
  std::lock_guard lock(mutex_);
  windows_.erase(label);
}

void FakeApp::emit(const std::string& event, const host::Json& payload) {
  record("emit " + event + " " + payload.dump(-1, ' ', false, host::Json::error_handler_t::replace));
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
