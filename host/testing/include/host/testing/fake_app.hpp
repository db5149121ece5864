// An in-memory double of the host interface that records every call, in order, as a line of text
// ("window main show", "emit deep-link \"quibel://x\"", "exit 0"). Work posted to the main thread or
// spawned on the runtime is queued and runs in `run_pending()`, in the order it was queued.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "host/app.hpp"
#include "host/testing/fake_desktop.hpp"

namespace host::testing {

class FakeApp;

// A clock that only moves when a sleeper asks it to: sleeping advances it at once.
class ManualClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point now() const override;
  std::chrono::system_clock::time_point wall_now() const override;
  bool sleep_for(std::chrono::nanoseconds d, std::stop_token stop) override;

 private:
  mutable std::mutex mutex_;
  std::chrono::steady_clock::time_point now_{};
  std::chrono::system_clock::time_point wall_{std::chrono::system_clock::from_time_t(1'800'000'000)};
};

class FakeWindow final : public Window {
 public:
  FakeWindow(FakeApp& app, WindowOptions options) : app_(app), options_(std::move(options)), url_(options_.url) {}
  const std::string& label() const override { return options_.label; }
  VoidResult show() override { return op("show"); }
  VoidResult hide() override { return op("hide"); }
  VoidResult unminimize() override { return op("unminimize"); }
  VoidResult focus() override { return op("focus"); }
  VoidResult close() override;
  VoidResult set_icon(const Icon&) override { return op("set_icon"); }
  VoidResult navigate(const std::string& url) override;
  VoidResult reload() override { return op("reload"); }
  std::string url() const override;
  void evaluate_script(const std::string& script, ScriptDone done) override;
  void on_close_requested(std::function<bool()> handler) override { close_handler_ = std::move(handler); }
  void on_page_load(std::function<void(const std::string&)> handler) override { load_handler_ = std::move(handler); }

  const WindowOptions& options() const { return options_; }
  // A user asks to close the window: runs the close handler; true when the close is allowed.
  bool request_close() { return !close_handler_ || close_handler_(); }
  // A page finished loading: runs the page-load handler.
  void finish_load(const std::string& url) {
    if (load_handler_) load_handler_(url);
  }
  // Makes the named operation ("show", "focus", ...) fail from now on.
  void fail(const std::string& operation) { failing_.insert(operation); }

 private:
  VoidResult op(const std::string& name);

  FakeApp& app_;
  WindowOptions options_;
  mutable std::mutex mutex_;
  std::string url_;
  std::set<std::string> failing_;
  std::function<bool()> close_handler_;
  std::function<void(const std::string&)> load_handler_;
};

class FakeApp final : public App, public Tasks {
 public:
  explicit FakeApp(AppPaths paths = {}, std::vector<std::string> launch_args = {"quibel-desktop"});

  // App
  void exit(int code) override;
  void restart() override;
  void post_to_main(std::function<void()> fn) override;
  bool on_main_thread() const override { return true; }
  std::shared_ptr<Window> window(const std::string& label) override;
  std::vector<std::string> window_labels() override;
  quibel::Result<std::shared_ptr<Window>, std::string> create_window(const WindowOptions& options) override;
  void emit(const std::string& event, const host::Json& payload) override;
  TrayHost& trays() override { return trays_; }
  MenuBar& menu_bar() override { return menu_bar_; }
  LauncherBadge& launcher_badge() override { return launcher_badge_; }
  const AppPaths& paths() const override { return paths_; }
  Tasks& tasks() override { return *this; }
  const std::vector<std::string>& launch_args() const override { return launch_args_; }
  quibel::Result<std::shared_ptr<update::Updater>, std::string> updater() override;

  // Tasks
  void spawn(std::function<void()> task) override;
  void spawn_blocking(std::function<void()> task) override;
  Clock& clock() override { return clock_; }
  std::stop_token stopping() const override { return stop_.get_token(); }

  // Test side.
  std::shared_ptr<FakeWindow> fake_window(const std::string& label);
  FakeTrayHost& fake_trays() { return trays_; }
  FakeMenuBar& fake_menu_bar() { return menu_bar_; }
  void run_pending();
  void record(std::string line);
  std::vector<std::string> calls() const;
  void clear_calls();
  ManualClock& manual_clock() { return clock_; }
  void forget_window(const std::string& label);
  std::optional<int> exit_code() const;
  bool restarted() const;
  // What updater() gives from now on; with none it fails with "no updater is configured".
  void set_updater(std::shared_ptr<update::Updater> updater);

 private:
  AppPaths paths_;
  std::vector<std::string> launch_args_;
  ManualClock clock_;
  std::stop_source stop_;
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::deque<std::function<void()>> pending_;
  std::map<std::string, std::shared_ptr<FakeWindow>> windows_;
  std::optional<int> exit_code_;
  bool restarted_ = false;
  std::shared_ptr<update::Updater> updater_;
  FakeTrayHost trays_{*this};
  FakeMenuBar menu_bar_{*this};
  FakeLauncherBadge launcher_badge_{*this};
};

}  // namespace host::testing
