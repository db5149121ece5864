// The application: lifecycle, managed state, windows by label, events to pages, folders, tasks.
#pragma once

#include "host/json.hpp"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/bridge.hpp"
#include "host/launcher_badge.hpp"
#include "host/menu.hpp"
#include "host/paths.hpp"
#include "host/platform_commands.hpp"
#include "host/scheme.hpp"
#include "host/state.hpp"
#include "host/tasks.hpp"
#include "host/updater.hpp"
#include "host/tray.hpp"
#include "host/window.hpp"
#include "support/result.hpp"

namespace host {

enum class RunEvent { Ready, Reopen, Exit };

class App {
 public:
  virtual ~App() = default;

  // Thread: any. Ends the event loop; the process exits with `code`.
  virtual void exit(int code) = 0;
  // Thread: any. Ends this process and starts the executable again, once the single-instance guard
  // of this process is released.
  virtual void restart() = 0;

  // Thread: any. Queues `fn` to run on the main thread, first in first out.
  virtual void post_to_main(std::function<void()> fn) = 0;
  virtual bool on_main_thread() const = 0;

  template <class T>
  bool manage(std::shared_ptr<T> value) {
    return states_.manage<T>(std::move(value));
  }
  template <class T>
  std::shared_ptr<T> state() const {
    return states_.state<T>();
  }

  // Thread: any. nullptr when no window has that label.
  virtual std::shared_ptr<Window> window(const std::string& label) = 0;
  // Thread: any. The labels of the open windows, in no particular order. A backend that does not
  // override it lists none.
  virtual std::vector<std::string> window_labels() { return {}; }
  // Thread: any (created on the main thread). Fails when the label is taken.
  virtual quibel::Result<std::shared_ptr<Window>, std::string> create_window(const WindowOptions& options) = 0;
  // Thread: any; returns at once. Says that a window of these options will be created later: a
  // backend may build it now, hidden, unlisted and loading nothing, so that create_window of that
  // label then only gives it its URL, init scripts and visibility (the rest stays as prepared) and
  // loads. A backend that does not override it does nothing.
  virtual void prepare_window(const WindowOptions& options) { (void)options; }

  // Thread: any. Sends {event, payload} to the listeners of every page of the shell's own. Delivery
  // is on the main thread, and a window counts as the page it shows then, not when this was called.
  virtual void emit(const std::string& event, const host::Json& payload) = 0;

  // Desktop integration: tray icons, the menu bar, the launcher badge. Thread: any.
  virtual TrayHost& trays() = 0;
  virtual MenuBar& menu_bar() = 0;
  virtual LauncherBadge& launcher_badge() = 0;

  virtual const AppPaths& paths() const = 0;
  virtual Tasks& tasks() = 0;
  // The arguments this process was started with (program path first).
  virtual const std::vector<std::string>& launch_args() const = 0;

  // Thread: any. The updater, set up from the "updater" plugin's settings and the version; fails
  // with a text when they are missing or unusable.
  virtual quibel::Result<std::shared_ptr<update::Updater>, std::string> updater() = 0;

  // Main thread. Runs a platform command ("window.show") that the capability granted to the caller,
  // its arguments held to `scope`; answers through the call's responder. false when this backend has
  // no such command, which the bridge answers as an unknown name.
  virtual bool run_platform_command(Call& call, std::shared_ptr<const CommandScope> scope) {
    (void)call;
    (void)scope;
    return false;
  }

 private:
  StateRegistry states_;
};

// Answers one request of a custom scheme, synchronously, on the thread that delivers it.
using SchemeHandler = std::function<SchemeResponse(App&, const SchemeRequest&)>;

// A platform service registered at start, in order, with its settings.
struct Plugin {
  std::string name;
  host::Json settings = host::Json::object();
};

// Everything the platform needs to assemble and run the application.
struct AppDefinition {
  std::string identifier;
  std::string name;             // the product name, as pages are told it
  std::string version;          // semantic version of the shell; the updater offers only newer ones
  std::vector<Plugin> plugins;  // in registration order
  std::map<std::string, SchemeHandler> schemes;
  // Every page call, on the main thread; returns false when it is not handled, and the bridge then
  // rejects it with unknown_command_error. When it throws, the call is rejected with an error text.
  std::function<bool(App&, Call&)> commands;
  // Runs once on the main thread as soon as this process is the primary instance, before GTK starts
  // and setup runs: work that only waits (a keychain read) starts here, to overlap their start. It
  // may use the tasks, the folders and managed state; no window, nothing of GTK.
  std::function<void(App&)> prepare;
  // Runs once on the main thread when the loop is ready; an error ends the process.
  std::function<quibel::Result<void, std::string>(App&)> setup;
  std::function<void(App&, RunEvent)> on_run_event;
  // A later launch of the executable: its arguments (program path first) and working folder.
  std::function<void(App&, const std::vector<std::string>& args, const std::string& cwd)> on_second_instance;
  // Windows the platform creates itself at start, shown as their options say.
  std::vector<WindowOptions> windows;
  Icon default_icon;
};

}  // namespace host
