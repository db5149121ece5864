// The platform commands' table and what every family shares: arguments, resources, the target
// window, scoped paths and the blocking pool.
#include <fmt/format.h>

#include "gtk_app.hpp"
#include "host/core/base_dirs.hpp"
#include "host/core/thread_check.hpp"
#include "host/fs_scope.hpp"
#include "host/guard.hpp"
#include "platform.hpp"

namespace host::gtk {

// False either when no platform services exist or when the command is not in the table; true means
// the command was taken and its responder will be answered.
bool GtkApp::run_platform_command(Call& call, std::shared_ptr<const CommandScope> scope) {
  QASSERT_MAIN_THREAD(*this);
  return platform_ && platform_->run(call, std::move(scope));
}

namespace platform {

std::string unavailable(std::string_view command) { return fmt::format("{} is not available on Linux", command); }

// Empty names are refused. Each char is cast to unsigned char before std::isalnum, since passing a
// negative char is undefined. Example: "main-window" passes, "a b" fails on the space.
Result<std::string, std::string> plain_name(const Args& args, std::string_view key, std::string_view what) {
  QTRY(auto name, args.get<std::string>(key));
  bool plain = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '/' || c == ':' || c == '_';
  });
  if (!plain) return err(fmt::format("{} must include only alphanumeric characters, `-`, `/`, `:` and `_`.", what));
  return name;
}

bool Resources::close(std::uint32_t rid) {
  // Declared before the lock so it is destroyed after the lock_guard: the resource's destructor
  // runs outside the mutex.
  std::shared_ptr<void> dying;  // released after the lock
  std::lock_guard lock(mutex_);
  auto it = items_.find(rid);
  if (it == items_.end()) return false;
  dying = std::move(it->second.value);
  items_.erase(it);
  return true;
}

std::string Resources::missing(std::uint32_t rid) { return fmt::format("resource id {} is invalid", rid); }

Result<std::shared_ptr<GtkWebWindow>, std::string> Request::window() const {
  // Without a "label" argument the calling window is the target; a window that has no GTK window
  // counts as not found.
  QTRY(std::string label, args.get_or<std::string>("label", caller));
  auto w = std::static_pointer_cast<GtkWebWindow>(app.window(label));
  if (!w || w->gtk_window() == nullptr) return err("window not found: " + label);
  return w;
}

// Empty paths or paths holding a NUL are refused. A relative path is joined to the base folder
// first, and any "." or ".." part is refused after the join, so "a/../b" fails even with a base.
// Without a command scope every path is forbidden.
Result<ScopedPath, std::string> Request::scoped(const std::string& path, std::optional<std::int64_t> base) const {
  namespace fs = std::filesystem;
  if (path.empty() || path.find('\0') != std::string::npos) return err("forbidden path: " + path);
  fs::path p(path);
  if (p.is_relative()) {
    if (!base) return err("forbidden path: " + path + " (a relative path needs a base folder)");
    auto dir = base_directory(static_cast<int>(*base), app.paths());
    if (!dir) return err(fmt::format("base folder {} is not available", *base));
    p = *dir / p;
  }
  for (const auto& part : p) {
    if (part == "." || part == "..") return err("forbidden path: " + p.string());
  }
  auto scoped = scope ? scope->scoped_path(command, p) : std::nullopt;
  if (!scoped) return err("forbidden path: " + p.string());
  return std::move(*scoped);
}

void Request::blocking(std::function<Answer()> work) const {
  // The responder and command are copied into the task because the Request does not outlive the
  // call that spawned it.
  app.tasks().spawn_blocking([work = std::move(work), responder = responder, command = command] {
    // Only a starting value: a throw leaves it unused, since `failure` is then rejected instead.
    Answer answer = err(std::string());
    auto failure = guarded(kPlatformTarget, "command " + command, [&] { answer = work(); });
    if (failure) {
      responder->reject(*failure);
    } else if (answer) {
      responder->resolve(std::move(*answer));
    } else {
      responder->reject(std::move(answer).error());
    }
  });
}

// An error from `fn` returns through QTRY as the handler's error, which Services::run rejects
// with; only a value resolves here.
Handler answer(std::function<Answer(Request&)> fn) {
  return [fn = std::move(fn)](Request& r) -> VoidResult {
    QTRY(host::Json value, fn(r));
    r.responder->resolve(std::move(value));
    return {};
  };
}

// emplace keeps an entry already in the table, so these never replace a real handler added
// earlier.
void add_unavailable(Registry& registry, std::initializer_list<std::string_view> names) {
  for (auto name : names) {
    registry.emplace(std::string(name), [](Request& r) -> VoidResult { return err(unavailable(r.command)); });
  }
}

const Registry& registry() {
  // Built once, on the first call. A family adding a name with operator[] replaces an earlier
  // family's handler of that name.
  static const Registry all = [] {
    Registry r;
    add_event_commands(r);
    add_window_commands(r);
    add_webview_commands(r);
    add_app_commands(r);
    add_process_commands(r);
    add_opener_commands(r);
    add_fs_commands(r);
    add_dialog_commands(r);
    add_notification_commands(r);
    add_deep_link_commands(r);
    add_window_state_commands(r);
    add_updater_commands(r);
    add_path_commands(r);
    add_image_commands(r);
    add_menu_commands(r);
    add_tray_commands(r);
    return r;
  }();
  return all;
}

Services::Services(GtkApp& application) : app(application) {}

// False for names not in the table, leaving the call to the caller. The args are moved out of the
// call, and the responder is shared with the Request.
bool Services::run(Call& call, std::shared_ptr<const CommandScope> scope) {
  const auto& all = registry();
  auto it = all.find(call.command);
  if (it == all.end()) return false;
  Request request{app,
                  *this,
                  call.command,
                  call.window_label,
                  Args(call.command, std::move(call.args), Args::Texts::Platform),
                  std::move(scope),
                  call.responder};
  // What a library throws here reaches the bridge, which answers with its text.
  if (auto started = it->second(request); !started) call.responder->reject(std::move(started).error());
  return true;
}

}  // namespace platform
}  // namespace host::gtk
