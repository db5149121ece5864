// An in-memory double of the host interface that records every call, in order, as a line of text
// ("window main show", "emit deep-link \"quibel://x\"", "exit 0").
//
// Work waits in three queues, as it would on three kinds of thread: posted to the main thread,
// spawned on the runtime's workers (loops of spawn_loop too), spawned on the blocking pool.
// run_pending() runs all of it in the order it was queued; run_queued(q) runs one queue only. While a spawned or blocking task runs,
// on_main_thread() is false, as it is on a worker, so main-thread-only code called from there fails
// its check in debug builds. As in the real backend, script results reach their callback on the main
// queue, and an event reaches, on the main queue, the windows whose page is one of the shell's own
// when it is delivered (FakeWindow::events).
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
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
  // The events delivered to this window's page, {event, payload}, in order.
  std::vector<std::pair<std::string, host::Json>> events() const;
  void deliver(const std::string& event, const host::Json& payload);

 private:
  VoidResult op(const std::string& name);

  FakeApp& app_;
  WindowOptions options_;
  mutable std::mutex mutex_;
  std::string url_;
  std::set<std::string> failing_;
  std::vector<std::pair<std::string, host::Json>> events_;
  std::function<bool()> close_handler_;
  std::function<void(const std::string&)> load_handler_;
};

class FakeApp final : public App, public Tasks {
 public:
  enum class Queue { Main, Spawned, Blocking };

  explicit FakeApp(AppPaths paths = {}, std::vector<std::string> launch_args = {"quibel-desktop"});

  // App
  void exit(int code) override;
  void restart() override;
  void post_to_main(std::function<void()> fn) override;
  // True on the thread that made this double, except while it runs a spawned or blocking task.
  bool on_main_thread() const override;
  std::shared_ptr<Window> window(const std::string& label) override;
  std::vector<std::string> window_labels() override;
  quibel::Result<std::shared_ptr<Window>, std::string> create_window(const WindowOptions& options) override;
  void emit(const std::string& event, const host::Json& payload) override;
  TrayHost& trays() override { return trays_; }
  MenuBar& menu_bar() override { return menu_bar_; }
  LauncherBadge& launcher_badge() override { return launcher_badge_; }
  const AppPaths& paths() const override { return paths_; }
  Tasks& tasks() override { return tasks_ != nullptr ? *tasks_ : *this; }
  const std::vector<std::string>& launch_args() const override { return launch_args_; }
  quibel::Result<std::shared_ptr<update::Updater>, std::string> updater() override;

  // Tasks
  void spawn(std::function<void()> task) override;
  void spawn_loop(std::function<void()> loop) override;
  void spawn_blocking(std::function<void()> task) override;
  Clock& clock() override { return clock_; }
  std::stop_token stopping() const override { return stop_.get_token(); }

  // Test side.
  std::shared_ptr<FakeWindow> fake_window(const std::string& label);
  FakeTrayHost& fake_trays() { return trays_; }
  FakeMenuBar& fake_menu_bar() { return menu_bar_; }
  // Runs queued work of every queue, and the work it queues, in the order it was queued.
  void run_pending();
  // Runs the work of one queue, and the work it queues there, in order; the others wait.
  void run_queued(Queue queue);
  std::size_t queued(Queue queue) const;
  void record(std::string line);
  std::vector<std::string> calls() const;
  void clear_calls();
  ManualClock& manual_clock() { return clock_; }
  void forget_window(const std::string& label);
  std::optional<int> exit_code() const;
  bool restarted() const;
  // From now on tasks() is `tasks` (a real runtime), not the double's own queues; set it before
  // anything uses tasks(), and keep `tasks` alive as long as this double.
  void use_tasks(Tasks& tasks) { tasks_ = &tasks; }
  // What updater() gives from now on; with none it fails with "no updater is configured".
  void set_updater(std::shared_ptr<update::Updater> updater);

 private:
  struct Work {
    Queue queue;
    std::function<void()> fn;
  };
  void enqueue(Queue queue, std::function<void()> fn);
  // Takes the first work of `queue` (of any queue when nullopt).
  std::optional<Work> take(std::optional<Queue> queue);
  void run_one(Work work);

  AppPaths paths_;
  std::vector<std::string> launch_args_;
  const std::thread::id main_thread_ = std::this_thread::get_id();
  ManualClock clock_;
  Tasks* tasks_ = nullptr;  // another runtime's, when set
  std::stop_source stop_;
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::deque<Work> pending_;
  std::map<std::string, std::shared_ptr<FakeWindow>> windows_;
  std::optional<int> exit_code_;
  bool restarted_ = false;
  std::shared_ptr<update::Updater> updater_;
  FakeTrayHost trays_{*this};
  FakeMenuBar menu_bar_{*this};
  FakeLauncherBadge launcher_badge_{*this};
};

}  // namespace host::testing
