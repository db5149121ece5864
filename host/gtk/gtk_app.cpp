#include "gtk_app.hpp"

#include <glib-unix.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "desktop.hpp"
#include "host/core/bridge_protocol.hpp"
#include "host/fs_scope.hpp"
#include "host/guard.hpp"
#include "host/log.hpp"
#include "host/gtk/run.hpp"
#include "host/core/thread_check.hpp"
#include "main_thread.hpp"
#include "commands/platform.hpp"
#include "support/atomic_file.hpp"
#include "webkit_scheme.hpp"
#include "window_state.hpp"

namespace host::gtk {
namespace {

constexpr const char* kTarget = "quibel_desktop::app";

// WebKit keeps site data (local storage, cookies, caches) in these folders and makes what it needs
// inside them: they are the user's alone before WebKit first writes there, an older one included.
void make_private_folder(const std::filesystem::path& dir) {
  auto made = quibel::support::create_dirs(dir, 0700);
  if (made && ::chmod(dir.c_str(), 0700) == 0) return;
  std::string why = made ? std::strerror(errno) : made.error().message();
  QLOG_ERROR(kTarget, "could not make the private folder {}: {}", dir.string(), why);
}

}  // namespace

GtkApp::GtkApp(AppDefinition definition, AppPaths paths, std::vector<std::string> launch_args)
    : definition_(std::move(definition)),
      paths_(std::move(paths)),
      launch_args_(std::move(launch_args)),
      gapp_(gtk_application_new(definition_.identifier.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE)),
      bridge_key_(make_bridge_key()),
      bridge_script_(host::bridge_script(bridge_key_)),
      trays_(make_tray_host(*this)),
      menu_bar_(make_menu_bar(*this)),
      launcher_badge_(make_launcher_badge(*this)) {
  // Told after the name is owned and before "startup", whose GTK start comes first.
  g_signal_connect(gapp_.get(), "notify::is-registered", G_CALLBACK(on_registered), this);
  g_signal_connect(gapp_.get(), "startup", G_CALLBACK(on_startup), this);
  g_signal_connect(gapp_.get(), "activate", G_CALLBACK(on_activate), this);
  g_signal_connect(gapp_.get(), "command-line", G_CALLBACK(on_command_line), this);
}

GtkApp::~GtkApp() { release_guard(); }

// Once the main loop has ended, work posted is dropped, so a worker waiting on the main thread gets
// a broken promise instead of waiting forever.
void GtkApp::post_to_main(std::function<void()> fn) { main_queue_.post(std::move(fn), MainQueue::Late::Drop); }

void GtkApp::post_to_main_or_keep(std::function<void()> fn) {
  main_queue_.post(std::move(fn), MainQueue::Late::Keep);
}

void GtkApp::run_on_main_or_keep(std::function<void()> fn) {
  QASSERT_MAIN_THREAD(*this);
  main_queue_.run_or_post(std::move(fn), MainQueue::Late::Keep);
}

void GtkApp::exit(int code) {
  post_to_main([this, code] {
    exit_code_ = code;
    g_application_quit(G_APPLICATION(gapp_.get()));
  });
}

void GtkApp::restart() {
  post_to_main([this] {
    restart_ = true;
    g_application_quit(G_APPLICATION(gapp_.get()));
  });
}

std::shared_ptr<Window> GtkApp::window(const std::string& label) {
  std::lock_guard lock(windows_mutex_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

std::vector<std::string> GtkApp::window_labels() {
  std::lock_guard lock(windows_mutex_);
  std::vector<std::string> labels;
  for (const auto& [label, w] : windows_) labels.push_back(label);
  return labels;
}

void GtkApp::forget_window(const std::string& label) {
  QASSERT_MAIN_THREAD(*this);
  std::shared_ptr<GtkWebWindow> dying;  // released after the lock
  std::lock_guard lock(windows_mutex_);
  if (auto it = windows_.find(label); it != windows_.end()) {
    dying = std::move(it->second);
    windows_.erase(it);
  }
}

quibel::Result<std::shared_ptr<Window>, std::string> GtkApp::create_window(const WindowOptions& options) {
  using R = quibel::Result<std::shared_ptr<Window>, std::string>;
  return call_on_main(*this, [this, options]() -> R {
    const auto prepared = prepared_.find(options.label);
    const bool built = prepared != prepared_.end();
    auto w = built ? prepared->second : std::make_shared<GtkWebWindow>(*this, options);
    {
      std::lock_guard lock(windows_mutex_);
      if (!windows_.emplace(options.label, w).second) {
        return quibel::err("a window with the label " + options.label + " already exists");
      }
    }
    if (built) {
      prepared_.erase(prepared);
    } else {
      w->build();
    }
    w->open(options);
    return std::shared_ptr<Window>(w);
  });
}

void GtkApp::prepare_window(const WindowOptions& options) {
  post_to_main([this, options] {
    if (window(options.label) || prepared_.contains(options.label)) return;
    auto w = std::make_shared<GtkWebWindow>(*this, options);
    w->build();
    prepared_.emplace(options.label, std::move(w));
  });
}

void GtkApp::save_window_states() {
  QASSERT_MAIN_THREAD(*this);
  std::vector<std::pair<std::string, GtkWindow*>> open;
  {
    std::lock_guard lock(windows_mutex_);
    for (const auto& [label, w] : windows_) open.emplace_back(label, w->gtk_window());
  }
  window_state::save(*this, open);
}

void GtkApp::emit(const std::string& event, const host::Json& payload) {
  // Each page is checked right before its script runs, on the main thread; the script checks its
  // document once more, since a navigation may still replace it before the script runs.
  post_to_main([this, script = event_script(event, payload)] {
    std::vector<std::shared_ptr<GtkWebWindow>> targets;
    {
      std::lock_guard lock(windows_mutex_);
      for (auto& [label, w] : windows_) targets.push_back(w);
    }
    for (auto& w : targets) w->deliver_event(script);
  });
}

quibel::Result<std::shared_ptr<update::Updater>, std::string> GtkApp::updater() {
  for (const auto& p : definition_.plugins) {
    if (p.name == "updater") return update::updater_from_plugin(p.settings, definition_.version, runtime_.stopping());
  }
  return quibel::err(std::string("no updater is configured"));
}

void GtkApp::register_schemes() {
  QASSERT_MAIN_THREAD(*this);
  for (const auto& [name, handler] : definition_.schemes) {
    register_scheme(context_.get(), name.c_str(), *this, handler, byte_channel_);
  }
}

void GtkApp::startup() {
  QASSERT_MAIN_THREAD(*this);
  for (const auto& p : definition_.plugins) {
    QLOG_DEBUG(kTarget, "plugin {} registered", p.name);
    // The file-system service's run-time scope, empty until a file dialog adds what the user picks.
    if (p.name == "fs") manage(std::make_shared<FsScope>());
  }
  // Site data (local storage, cookies, caches) in the application's own folders.
  auto data_dir = (paths_.data / "webkit").string();
  auto cache_dir = (paths_.cache / "webkit").string();
  make_private_folder(data_dir);
  make_private_folder(cache_dir);
  GObjectPtr<WebKitWebsiteDataManager> data(webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr));
  context_ = GObjectPtr<WebKitWebContext>(webkit_web_context_new_with_website_data_manager(data.get()));
  register_schemes();
  platform_ = std::make_unique<platform::Services>(*this);

  // The platform's default: the process lives while it has a window, hidden ones included (the
  // main window only hides on close), so closing the splash before the main window exists ends it.
  for (const auto& w : definition_.windows) {
    if (auto r = create_window(w); !r) QLOG_ERROR(kTarget, "could not create window {}: {}", w.label, r.error());
  }
  started_ = true;
  if (definition_.setup) {
    auto r = definition_.setup(*this);
    if (!r) {
      std::fprintf(stderr, "error while running the setup step: %s\n", r.error().c_str());
      QLOG_ERROR(kTarget, "setup failed: {}", r.error());
      exit_code_ = 1;
      g_application_quit(G_APPLICATION(gapp_.get()));
      return;
    }
  }
  if (definition_.on_run_event) definition_.on_run_event(*this, RunEvent::Ready);
}

void GtkApp::second_instance(std::vector<std::string> args, std::string cwd) {
  QASSERT_MAIN_THREAD(*this);
  if (definition_.on_second_instance) definition_.on_second_instance(*this, args, cwd);
}

void GtkApp::on_registered(GApplication* gapp, GParamSpec*, gpointer self) {
  auto* app = static_cast<GtkApp*>(self);
  if (!g_application_get_is_registered(gapp) || g_application_get_is_remote(gapp) || !app->definition_.prepare) return;
  // A failure is logged; setup then does without what was to be prepared.
  (void)guarded(kTarget, "prepare", [app] { app->definition_.prepare(*app); });
}

void GtkApp::on_startup(GApplication*, gpointer self) {
  auto* app = static_cast<GtkApp*>(self);
  if (auto failure = guarded(kTarget, "start-up", [app] { app->startup(); })) {
    std::fprintf(stderr, "error while starting: %s\n", failure->c_str());
    app->exit_code_ = 1;
    g_application_quit(G_APPLICATION(app->gapp_.get()));
  }
}

gboolean GtkApp::on_quit_signal(gpointer self) {
  auto* app = static_cast<GtkApp*>(self);
  (void)guarded(kTarget, "quit signal", [app] {
    QLOG_INFO(kTarget, "quit signal received: quitting");
    app->exit_code_ = 0;
    g_application_quit(G_APPLICATION(app->gapp_.get()));
  });
  return G_SOURCE_CONTINUE;
}

void GtkApp::on_activate(GApplication*, gpointer self) {
  auto* app = static_cast<GtkApp*>(self);
  (void)guarded(kTarget, "reopen handler", [app] {
    if (app->definition_.on_run_event) app->definition_.on_run_event(*app, RunEvent::Reopen);
  });
}

int GtkApp::on_command_line(GApplication*, GApplicationCommandLine* cl, gpointer self) {
  auto* app = static_cast<GtkApp*>(self);
  if (!g_application_command_line_get_is_remote(cl)) return 0;  // our own launch: already known
  (void)guarded(kTarget, "second launch", [app, cl] {
    GStrvPtr argv(g_application_command_line_get_arguments(cl, nullptr));
    std::vector<std::string> args;
    for (gchar** a = argv.get(); a != nullptr && *a != nullptr; ++a) args.emplace_back(*a);
    const gchar* cwd = g_application_command_line_get_cwd(cl);
    app->second_instance(std::move(args), cwd != nullptr ? cwd : "");
  });
  return 0;
}

void GtkApp::release_guard() {
  QASSERT_MAIN_THREAD(*this);
  if (!primary_) return;
  primary_ = false;
  if (uses_socket_guard_) {
    socket_guard_.release();
    return;
  }
  if (!bus_) return;
  GDBusConnection* bus = bus_.get();
  // Give the name back now, so that a restarted process becomes the primary instance.
  GVariantPtr reply(g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "ReleaseName",
                                                g_variant_new("(s)", definition_.identifier.c_str()), nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr));
  g_dbus_connection_flush_sync(bus, nullptr, nullptr);
}

int GtkApp::run(int argc, char** argv) {
  QASSERT_MAIN_THREAD(*this);
  GApplication* gapp = G_APPLICATION(gapp_.get());
  GError* raw = nullptr;
  if (!g_application_register(gapp, nullptr, &raw)) {
    GErrorPtr error(raw);
    std::fprintf(stderr, "error while building quibel-desktop: %s\n", error ? error->message : "registration failed");
    return 1;
  }
  if (g_application_get_is_remote(gapp)) {
    // Another instance runs: g_application_run hands it our command line and returns its status.
    return g_application_run(gapp, argc, argv);
  }
  primary_ = true;
  bus_ = GObjectPtr<GDBusConnection>::ref(g_application_get_dbus_connection(gapp));
  if (!bus_) {
    // No session bus: every launch would become a primary, so guard with a socket of our own.
    uses_socket_guard_ = true;
    switch (socket_guard_.acquire(default_socket_path(definition_.identifier, paths_.cache / "instance"), launch_args_)) {
      case SocketGuard::Role::Forwarded: primary_ = false; return 0;
      case SocketGuard::Role::Failed:
        QLOG_WARN(kTarget, "single-instance socket unavailable; running without a guard");
        break;
      case SocketGuard::Role::Primary:
        socket_guard_.listen([this](std::vector<std::string> args, std::string cwd) {
          post_to_main([this, args = std::move(args), cwd = std::move(cwd)]() mutable {
            second_instance(std::move(args), std::move(cwd));
          });
        });
        break;
    }
  }
  // A session logout (SIGTERM) or Ctrl-C ends the shell as its Quit does: window states saved.
  std::vector<guint> signal_sources;
  for (int signal : {SIGTERM, SIGINT}) {
    signal_sources.push_back(g_unix_signal_add(signal, on_quit_signal, this));
  }
  g_application_run(gapp, argc, argv);
  for (guint source : signal_sources) g_source_remove(source);
  QLOG_INFO(kTarget, "main loop ended");
  if (started_) save_window_states();
  if (definition_.on_run_event && started_) definition_.on_run_event(*this, RunEvent::Exit);
  main_queue_.close();
  runtime_.request_stop();
  return exit_code_;
}

}  // namespace host::gtk

namespace host {

int run(AppDefinition definition, int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  auto paths = app_paths(definition.identifier);
  if (!paths) {
    std::fprintf(stderr, "error while building quibel-desktop: %s\n", paths.error().c_str());
    return 1;
  }
  // Read now: after an update replaced the file, this still names the installed path.
  std::error_code ec;
  std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  bool restart = false;
  int code = 0;
  {
    gtk::GtkApp app(std::move(definition), std::move(*paths), args);
    code = app.run(argc, argv);
    restart = app.restart_requested();
  }  // the guard is released here
  if (restart) {
    QLOG_INFO(gtk::kTarget, "restarting {}", self);
    char* const new_argv[] = {const_cast<char*>(self.c_str()), nullptr};
    ::execv(self.c_str(), new_argv);
    std::fprintf(stderr, "restart failed: could not start %s\n", self.c_str());
    return 1;
  }
  return code;
}

}  // namespace host
