// The platform commands pages call as "service.command", once the capability granted them. One file
// per service family registers its commands here. Internal to host/gtk; everything runs on the main
// thread unless a command hands its work to the blocking pool.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "host/core/args.hpp"
#include "host/bridge.hpp"
#include "host/json.hpp"
#include "host/platform_commands.hpp"
#include "host/tray.hpp"
#include "host/core/glib_ref.hpp"
#include "host/window.hpp"

namespace host::gtk {
class GtkApp;
class GtkWebWindow;
}  // namespace host::gtk

namespace host::gtk::platform {

// The target of what the command families log without one of their own.
inline constexpr const char* kPlatformTarget = "quibel_desktop::platform";

using quibel::err;
using quibel::Result;
// A command's answer: its value, or the error text the page's promise rejects with.
using Answer = Result<host::Json, std::string>;

// "<command> is not available on Linux": for commands of platforms that have what Linux lacks.
std::string unavailable(std::string_view command);

// Open things pages hold by number: files, text-line readers, images, menus and their items, trays,
// update releases.
class Resources {
 public:
  template <class T>
  std::uint32_t add(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    std::uint32_t rid = next_++;
    items_.insert_or_assign(rid, Item{std::type_index(typeid(T)), std::move(value)});
    return rid;
  }
  // The resource `rid` if it is a T; "resource id N is invalid" otherwise.
  template <class T>
  Result<std::shared_ptr<T>, std::string> get(std::uint32_t rid) const {
    std::lock_guard lock(mutex_);
    auto it = items_.find(rid);
    if (it == items_.end() || it->second.type != std::type_index(typeid(T))) return err(missing(rid));
    return std::static_pointer_cast<T>(it->second.value);
  }
  // false when there is no such resource.
  bool close(std::uint32_t rid);
  // "resource id N is invalid".
  static std::string missing(std::uint32_t rid);

 private:
  struct Item {
    std::type_index type;
    std::shared_ptr<void> value;
  };
  mutable std::mutex mutex_;
  std::uint32_t next_ = 1;
  std::map<std::uint32_t, Item> items_;
};

// A picture held by number: straight RGBA, rows top to bottom.
struct Image {
  int width = 0;
  int height = 0;
  Bytes rgba;
};

// The user's last presses and key strokes per window, as GDK delivers them: a window may be dragged
// only while a press in it is held, and a dialog opens only shortly after the user acted there.
class Input {
 public:
  struct Press {
    guint button;
    double x_root;
    double y_root;
    guint32 time;
  };
  Input();  // installs the recorder in front of GTK's event handling
  ~Input();
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;

  // A press in `window` that has not been released, made within the last few seconds.
  std::optional<Press> held_press(GtkWindow* window) const;
  // Whether the user pressed a button or a key in `window` within the last ten seconds.
  bool recently_used(GtkWindow* window) const;

 private:
  struct Seen {
    std::optional<Press> press;
    std::chrono::steady_clock::time_point press_at;
    std::chrono::steady_clock::time_point acted_at;
  };
  static void on_event(GdkEvent* event, gpointer self);
  static void on_gone(gpointer self, GObject* window);
  void record(GdkEvent* event);
  const Seen* seen(GtkWindow* window) const;

  std::map<GdkWindow*, Seen> seen_;
};

// The name under `key` that pages give events and windows: not empty; letters, digits, "-", "/",
// ":" and "_" only. Otherwise fails, saying that `what` ("Event name") must be so.
Result<std::string, std::string> plain_name(const Args& args, std::string_view key, std::string_view what);

// The webviews' downloads, checked as they start (download.cpp). Main thread.
class Downloads {
 public:
  Downloads(GtkApp& app, const Input& input);  // watches every download of the application's webviews
  ~Downloads();
  Downloads(const Downloads&) = delete;
  Downloads& operator=(const Downloads&) = delete;

 private:
  static void on_started(WebKitWebContext*, WebKitDownload* download, gpointer self);
  static gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer self);
  static void on_received_data(WebKitDownload* download, guint64 length, gpointer self);
  static void on_finished(WebKitDownload* download, gpointer self);
  void started(WebKitDownload* download);
  void decide(WebKitDownload* download, const char* suggested);

  GtkApp& app_;
  const Input& input_;
  // Downloads until they end, with the window of each accepted one (null: refused, being cancelled).
  std::vector<std::pair<GObjectPtr<WebKitDownload>, GtkWindow*>> live_;
};

class Services;

// One call of a platform command, on the main thread.
struct Request {
  GtkApp& app;
  Services& services;
  std::string command;
  std::string caller;  // the calling window's label
  Args args;  // the call's, moved in
  std::shared_ptr<const CommandScope> scope;
  std::shared_ptr<Responder> responder;

  // The window the command acts on: the "label" argument, else the caller, while it is there.
  Result<std::shared_ptr<GtkWebWindow>, std::string> window() const;
  // `path` (with `base`, a base-folder number, when it is relative) made absolute, checked for
  // NUL, "." and ".." parts, and allowed by the scope for this command, split at the root it lies
  // under (open it with open_scoped); an error otherwise.
  Result<ScopedPath, std::string> scoped(const std::string& path, std::optional<std::int64_t> base) const;
  // Runs `work` on the blocking pool and answers with what it returns.
  void blocking(std::function<Answer()> work) const;
};

// A command's body. Once it has returned without an error, it answers through the request's
// responder exactly once, now or later; an error it returns is the answer.
using Handler = std::function<VoidResult(Request&)>;
using Registry = std::map<std::string, Handler, std::less<>>;

// A body that answers at once with what `fn` returns.
Handler answer(std::function<Answer(Request&)> fn);
// Every `names` answered with unavailable().
void add_unavailable(Registry& registry, std::initializer_list<std::string_view> names);

// The families, each in its own file.
void add_event_commands(Registry& r);
void add_window_commands(Registry& r);
void add_webview_commands(Registry& r);
void add_app_commands(Registry& r);  // app and os
void add_process_commands(Registry& r);
void add_opener_commands(Registry& r);
void add_fs_commands(Registry& r);
void add_dialog_commands(Registry& r);
void add_notification_commands(Registry& r);
void add_deep_link_commands(Registry& r);
void add_window_state_commands(Registry& r);
void add_updater_commands(Registry& r);
void add_path_commands(Registry& r);
void add_image_commands(Registry& r);  // image and resources
void add_menu_commands(Registry& r);
void add_tray_commands(Registry& r);

// A page menu given as [rid, "Menu"] under `key` (null: none) as the entries of a tray menu: its
// text items and separators; a submenu is refused.
Result<std::vector<TrayMenuEntry>, std::string> tray_entries(Request& q, const host::Json& menu, const char* key);

// Every command of every family.
const Registry& registry();

// What the commands keep between calls. Owned by the application; made at start-up, before the
// first window, so that the first press in a window is already seen.
class Services {
 public:
  explicit Services(GtkApp& app);
  // Runs the command `call` names; false when there is none of that name.
  bool run(Call& call, std::shared_ptr<const CommandScope> scope);

  GtkApp& app;
  Resources resources;
  Input input;
  Downloads downloads{app, input};
  std::atomic<std::uint32_t> next_listener{1};
  std::set<std::string> open_dialogs;  // labels of windows showing a dialog; main thread
};

}  // namespace host::gtk::platform
