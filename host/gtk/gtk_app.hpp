// The real application and its windows, over GtkApplication and WebKitGTK. Internal to host/gtk.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "byte_channel.hpp"
#include "desktop.hpp"
#include "host/core/glib_ref.hpp"
#include "host/app.hpp"
#include "host/core/thread_check.hpp"
#include "host/thread_pool.hpp"
#include "main_queue.hpp"
#include "single_instance.hpp"

namespace host::gtk {

class GtkApp;
namespace platform {
class Services;
}

// Thread affinity: every GTK object here is touched on the main thread only; public methods marshal.
class GtkWebWindow final : public Window, public std::enable_shared_from_this<GtkWebWindow> {
 public:
  GtkWebWindow(GtkApp& app, WindowOptions options);
  ~GtkWebWindow() override;

  // Main thread: builds the GTK window and webview of the options given at construction, hidden,
  // not yet one of the application's windows, loading nothing.
  void build();
  // Main thread, once after build: takes the URL, init scripts and visibility of `page`, joins the
  // application's windows, loads the URL and shows the window as asked.
  void open(const WindowOptions& page);

  const std::string& label() const override { return label_; }
  // Main thread. Null once the window is destroyed.
  GtkWindow* gtk_window() const;
  WebKitWebView* webview() const;
  VoidResult show() override;
  VoidResult hide() override;
  VoidResult unminimize() override;
  VoidResult focus() override;
  VoidResult close() override;
  VoidResult set_icon(const Icon& icon) override;
  VoidResult navigate(const std::string& url) override;
  VoidResult reload() override;
  std::string url() const override;
  void evaluate_script(const std::string& script, ScriptDone done) override;
  void on_close_requested(std::function<bool()> handler) override;
  void on_page_load(std::function<void(const std::string&)> handler) override;

  // Main thread: evaluates an event's script when the page shown now is one of the shell's own.
  void deliver_event(const std::string& script);
  // Main thread: whether the GTK window still exists.
  bool is_open() const;

 private:
  // Runs `op` on the main thread with the GTK window; fails when the window is gone.
  VoidResult with_window(std::function<void(GtkWindow*, WebKitWebView*)> op);
  // Main thread: evaluates `script` in the top frame now.
  void run_script(const std::string& script, ScriptDone done);
  void handle_message(WebKitScriptMessageReply* reply, JSCValue* value);
  // Main thread: `source` runs at the start of every later document of the top frame.
  void add_script(const std::string& source);
  // Main thread: loads `url` as the shell's own navigation, which the navigation policy lets through.
  void load(const std::string& url);
  // Main thread: whether the navigation `action` may go on.
  bool allows(WebKitNavigationAction* action);
  void destroyed();
  // Main thread: no signal of the window, webview or content manager reaches this object any more.
  // The destructor calls it on whatever thread lets the window go, when nothing is left to disconnect
  // (the window was destroyed first, on the main thread), so it checks no thread itself.
  void disconnect();

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_realize(GtkWidget*, gpointer self);
  static gboolean on_map(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer self);
  static gboolean on_message(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*, gpointer self);

  GtkApp& app_;
  const std::string label_;
  WindowOptions options_;
  GtkWindow* window_ = nullptr;      // owned by GTK; null once destroyed
  WebKitWebView* webview_ = nullptr;  // child of window_
  GObjectPtr<WebKitUserContentManager> content_;  // the webview's; held until the window is destroyed
  mutable std::mutex url_mutex_;
  std::string url_;  // mirrored from the webview so any thread can read it
  // Main thread: the address of the document shown now, and the one the shell asked for last, until
  // its navigation comes (as WebKit writes it).
  std::string shown_;
  std::string shell_load_;
  std::function<bool()> close_handler_;
  std::function<void(const std::string&)> load_handler_;
};

class GtkApp final : public App {
 public:
  GtkApp(AppDefinition definition, AppPaths paths, std::vector<std::string> launch_args);
  ~GtkApp() override;

  // Main thread, as every entry below that says so.
  int run(int argc, char** argv);
  bool restart_requested() const { return restart_; }

  void exit(int code) override;
  void restart() override;
  void post_to_main(std::function<void()> fn) override;
  // Thread: any. Like post_to_main, but once the main loop has ended `fn` is kept unrun and destroyed
  // on the main thread when the application goes: for work holding WebKit references, which are
  // released there only.
  void post_to_main_or_keep(std::function<void()> fn);
  // Main thread. The same, but `fn` may run at once (MainQueue::run_or_post).
  void run_on_main_or_keep(std::function<void()> fn);
  bool on_main_thread() const override { return std::this_thread::get_id() == main_thread_; }
  std::shared_ptr<Window> window(const std::string& label) override;
  std::vector<std::string> window_labels() override;
  quibel::Result<std::shared_ptr<Window>, std::string> create_window(const WindowOptions& options) override;
  void prepare_window(const WindowOptions& options) override;
  void emit(const std::string& event, const host::Json& payload) override;
  TrayHost& trays() override { return *trays_; }
  MenuBar& menu_bar() override { return *menu_bar_; }
  MenuBars& menu_bars() { return *menu_bar_; }
  LauncherBadge& launcher_badge() override { return *launcher_badge_; }
  const AppPaths& paths() const override { return paths_; }
  Tasks& tasks() override { return runtime_; }
  const std::vector<std::string>& launch_args() const override { return launch_args_; }
  quibel::Result<std::shared_ptr<update::Updater>, std::string> updater() override;
  bool run_platform_command(Call& call, std::shared_ptr<const CommandScope> scope) override;

  // Used by the windows.
  WebKitWebContext* web_context() const { return context_.get(); }
  GtkApplication* gtk_application() const { return gapp_.get(); }
  const std::string& bridge_key() const { return bridge_key_; }
  const std::string& bridge_script() const { return bridge_script_; }
  const AppDefinition& definition() const { return definition_; }
  ByteChannel& byte_channel() { return byte_channel_; }
  void forget_window(const std::string& label);

 private:
  void startup();
  void second_instance(std::vector<std::string> args, std::string cwd);
  void register_schemes();
  void release_guard();
  // Main thread, as the application ends: every open window's state, for its next start.
  void save_window_states();

  static void on_registered(GApplication*, GParamSpec*, gpointer self);
  static void on_startup(GApplication*, gpointer self);
  static void on_activate(GApplication*, gpointer self);
  static gboolean on_quit_signal(gpointer self);
  static int on_command_line(GApplication*, GApplicationCommandLine*, gpointer self);

  AppDefinition definition_;
  AppPaths paths_;
  std::vector<std::string> launch_args_;
  std::thread::id main_thread_ = std::this_thread::get_id();
  GObjectPtr<GtkApplication> gapp_;
  ByteChannel byte_channel_;  // before the context, whose schemes serve it
  GObjectPtr<WebKitWebContext> context_;
  GObjectPtr<GDBusConnection> bus_;  // the connection holding our name, when there is a session bus
  std::string bridge_key_;
  std::string bridge_script_;
  SocketGuard socket_guard_;
  bool uses_socket_guard_ = false;
  int exit_code_ = 0;
  bool restart_ = false;
  bool started_ = false;
  bool primary_ = false;  // this process holds the single-instance name
  std::mutex windows_mutex_;
  std::map<std::string, std::shared_ptr<GtkWebWindow>> windows_;
  // Main thread: windows built ahead of create_window, by label; never listed among windows_.
  std::map<std::string, std::shared_ptr<GtkWebWindow>> prepared_;
  MainQueue main_queue_;  // before the desktop hosts, which may post; it goes after the runtime's workers
  std::unique_ptr<TrayHost> trays_;
  std::unique_ptr<MenuBars> menu_bar_;
  std::unique_ptr<LauncherBadge> launcher_badge_;
  std::unique_ptr<platform::Services> platform_;  // made at start-up
  Runtime runtime_;  // last: its workers stop before anything they may use goes away
};

inline GtkWindow* GtkWebWindow::gtk_window() const {
  QASSERT_MAIN_THREAD(app_);
  return window_;
}
inline WebKitWebView* GtkWebWindow::webview() const {
  QASSERT_MAIN_THREAD(app_);
  return webview_;
}
inline bool GtkWebWindow::is_open() const {
  QASSERT_MAIN_THREAD(app_);
  return window_ != nullptr;
}

}  // namespace host::gtk
