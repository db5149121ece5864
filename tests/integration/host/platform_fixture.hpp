// What the tests of the platform commands share: a GTK application under Xvfb that answers the
// platform commands ("window.show", "fs.exists") through the real bridge, the capability and the
// GTK services, and pages in its windows that call them.
#pragma once

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "deadline.hpp"
#include "gtk_app.hpp"
#include "gtk_harness.hpp"
#include "main/platform_calls.hpp"

namespace platform_test {

namespace fs = std::filesystem;
using json = nlohmann::json;

inline fs::path home;  // this run's own HOME, made in run()
inline fs::path downloads() { return home / "Downloads"; }
inline std::string identifier;  // the application's, made in run()
inline fs::path tray_folder() { return fs::path(g_get_user_runtime_dir()) / identifier / "tray"; }

// The page's helpers: call() settles to {ok: value} or {err: error}; report() hands a value to the test.
inline const char* kHelpers = R"JS(
  var ipc = window.__QUIBEL_IPC__;
  function report(name, value) { return ipc.invoke("report", { name: name, value: value }); }
  async function call(cmd, args) {
    try { return { ok: await ipc.invoke(cmd, args) }; } catch (e) { return { err: e }; }
  }
)JS";

inline std::string page(const std::string& script) {
  return std::string("<!doctype html><html><head><meta charset=\"utf-8\"></head><body><script>") + kHelpers +
         script + "</script></body></html>";
}

// A window of the harness showing a page of `script` at app://localhost/<path>, closed at the end.
class PageWindow {
 public:
  PageWindow(const std::string& label, const std::string& path, const std::string& script,
             const std::function<void(host::WindowOptions&)>& adjust = {}) {
    harness::set_page("app", "/" + path, page(script));
    host::WindowOptions o;
    o.label = label;
    o.url = "app://localhost/" + path;
    o.title = "title of " + label;
    o.width = 400;
    o.height = 300;
    if (adjust) adjust(o);
    auto w = harness::app().create_window(o);
    if (!w) throw std::runtime_error(w.error());
    window_ = *w;
  }
  ~PageWindow() { (void)window_->close(); }
  host::Window* operator->() { return window_.get(); }
  host::Window& operator*() { return *window_; }

 private:
  std::shared_ptr<host::Window> window_;
};

// A window whose page has loaded, for the test to drive with `call_from`.
inline std::unique_ptr<PageWindow> loaded(const std::string& label, const std::function<void(host::WindowOptions&)>& adjust = {}) {
  auto w = std::make_unique<PageWindow>(label, label + ".html", "report('loaded:" + label + "', true);", adjust);
  harness::wait_report("loaded:" + label);
  return w;
}

// Calls `command` from the window's page and gives what the call settled to.
inline nlohmann::json call_from(PageWindow& w, const std::string& command, const nlohmann::json& args = nlohmann::json::object()) {
  harness::evaluate(*w, "void call(" + nlohmann::json(command).dump() + ", " + args.dump() +
                            ").then(function (r) { report('called', r); })");
  return harness::wait_report("called");
}

inline json ok(json v) { return json{{"ok", std::move(v)}}; }
inline json failed(json v) { return json{{"err", std::move(v)}}; }
inline json not_found(const std::string& command) { return failed("command " + command + " not found"); }

// Runs `script` (an async function body) in a page of the window `label` and gives what it returns.
inline json run_in(const std::string& label, const std::string& script) {
  static int n = 0;
  std::string name = "result" + std::to_string(++n);
  PageWindow w(label, name + ".html",
               "(async function () { var v; try { v = await (async function () {" + script +
                   "})(); } catch (e) { v = { thrown: String(e) }; } report('" + name + "', v); })();");
  return harness::wait_report(name);
}

inline GtkWindow* gtk_window_of(const std::string& label) {
  return std::static_pointer_cast<host::gtk::GtkWebWindow>(harness::app().window(label))->gtk_window();
}

// A press of the first mouse button in the middle of the window, as GDK delivers the user's input;
// with `release`, let go again.
inline void press(const std::string& label, bool release) {
  harness::run_on_main([&] {
    GtkWindow* w = gtk_window_of(label);
    GdkWindow* gdk = gtk_widget_get_window(gtk_bin_get_child(GTK_BIN(w)));
    GdkDisplay* display = gdk_window_get_display(gdk);
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    for (GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
      if (type == GDK_BUTTON_RELEASE && !release) break;
      GdkEvent* e = gdk_event_new(type);
      e->button.window = GDK_WINDOW(g_object_ref(gdk));
      e->button.send_event = TRUE;
      e->button.time = GDK_CURRENT_TIME;
      e->button.x = e->button.y = 50;
      e->button.button = 1;
      gdk_event_set_device(e, pointer);
      gdk_display_put_event(display, e);
      gdk_event_free(e);
    }
  });
}

// Runs the tests of one binary in a GTK application with the platform commands, in a HOME of its
// own that holds the user's folders and a desktop handler for tel: links.
inline int run(int argc, char** argv) {
  char tmpl[] = "/tmp/quibel-platform-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  home = tmpl;
  // The user's folders as the desktop's user-dirs settings name them, read once by GLib.
  fs::create_directories(home / ".config");
  fs::create_directories(downloads());
  std::ofstream(home / ".config/user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n";
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home / ".cache").c_str(), 1);
  ::setenv("XDG_STATE_HOME", (home / ".local/state").c_str(), 1);
  ::setenv("GTK_USE_PORTAL", "0", 1);
  ::setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);  // the web process may outlive this run's HOME
  // The desktop's handler for tel: links, which notes the link it was given.
  fs::create_directories(home / ".local/share/applications");
  auto dialer = home / "dialer.sh";
  std::ofstream(dialer) << "#!/bin/sh\nprintf '%s' \"$1\" > " << (home / "dialed.part").string() << " && mv "
                        << (home / "dialed.part").string() << " " << (home / "dialed").string() << "\n";
  fs::permissions(dialer, fs::perms::owner_all);
  std::ofstream(home / ".local/share/applications/quibel-test-dialer.desktop")
      << "[Desktop Entry]\nType=Application\nName=Dialer\nExec=" << dialer.string()
      << " %u\nMimeType=x-scheme-handler/tel;\n";
  std::ofstream(home / ".config/mimeapps.list") << "[Default Applications]\nx-scheme-handler/tel=quibel-test-dialer.desktop\n";

  host::AppDefinition definition;
  identifier = "ai.quibel.desktop.platformtest" + std::to_string(::getpid());
  definition.identifier = identifier;
  definition.name = "Quibel";
  definition.version = "0.0.21";
  definition.plugins = {{"fs", {}},
                        {"deep-link", {{"desktop", {{"schemes", {"quibel"}}}}}},
                        {"window-state", {{"flags", {"size", "position", "maximized", "visible", "fullscreen"}}}}};
  harness::set_commands([](host::App& app, host::Call& call) { return quibel::shell::platform_call(app, call); });
  const int code = harness::run(argc, argv, std::move(definition));
  std::error_code ec;
  fs::remove_all(home, ec);
  return code;
}

}  // namespace platform_test
