// The platform commands' table and what every family shares: arguments, resources, the target
// window, scoped paths and the blocking pool.
#include <fmt/format.h>

#include "gtk_app.hpp"
#include "host/base_dirs.hpp"
#include "host/fs_scope.hpp"
#include "host/guard.hpp"
#include "host/thread_check.hpp"
#include "platform.hpp"

namespace host::gtk {

// Runs on the main thread only. Answers false when no platform services exist or the command is
// not in the table, so the caller can tell an unknown command from one that was handled, including
// one that was rejected.
bool GtkApp::run_platform_command(Call& call, std::shared_ptr<const CommandScope> scope) {
  QASSERT_MAIN_THREAD(*this);
  return platform_ && platform_->run(call, std::move(scope));
}

namespace platform {
namespace {

// Target name that `guarded` is given for failures of blocking work.
constexpr const char* kTarget = "quibel_desktop::platform";

// Checks the JSON type before converting, so `get<T>` never sees a mismatched value and a wrong
// type becomes a `false` the caller turns into an argument error. For `host::Json` no branch
// applies and any value is accepted.
template <class T>
bool read(const host::Json& j, T& out) {
  if constexpr (std::is_same_v<T, std::string>) {
    if (!j.is_string()) return false;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!j.is_boolean()) return false;
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    if (!j.is_number_integer()) return false;
    // Unsigned values above INT64_MAX are refused rather than wrapped into negatives.
    if (j.is_number_unsigned() && j.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return false;
  } else if constexpr (std::is_same_v<T, double>) {
    // Any number passes for `double`, integers included.
    if (!j.is_number()) return false;
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    if (!j.is_array()) return false;
    for (const auto& e : j) {
      if (!e.is_string()) return false;
    }
  } else if constexpr (std::is_same_v<T, Bytes>) {
    // Bytes are built element by element and the function returns early, skipping the generic
    // `get<T>` below. A bad element leaves `out` partly filled, but the caller fails on the
    // `false` anyway.
    if (!j.is_array()) return false;
    out.clear();
    out.reserve(j.size());
    for (const auto& e : j) {
      if (!e.is_number_unsigned() || e.get<std::uint64_t>() > 255) return false;
      out.push_back(static_cast<std::uint8_t>(e.get<std::uint64_t>()));
    }
    return true;
  }
  out = j.get<T>();
  return true;
}

// Overloads are chosen by a null pointer of the target type. They give the text after "expected "
// in argument errors.
const char* expected(const std::string*) { return "a string"; }
const char* expected(const bool*) { return "a boolean"; }
const char* expected(const std::int64_t*) { return "an integer"; }
const char* expected(const double*) { return "a number"; }
const char* expected(const host::Json*) { return "a value"; }
const char* expected(const std::vector<std::string>*) { return "an array of strings"; }
const char* expected(const Bytes*) { return "an array of bytes (integers 0 to 255)"; }

}  // namespace

// For example, "notification.cancel is not available on Linux".
std::string unavailable(std::string_view command) { return fmt::format("{} is not available on Linux", command); }

Args::Args(std::string command, host::Json object, std::string prefix)
    : command_(std::move(command)), object_(std::move(object)), prefix_(std::move(prefix)) {}

// A value that is not an object has no keys. An explicit null counts as absent, so `{"key": null}`
// fails `get` as a missing key and `optional` gives nullopt.
const host::Json* Args::find(std::string_view key) const {
  if (!object_.is_object()) return nullptr;
  auto it = object_.find(key);
  return it == object_.end() || it->is_null() ? nullptr : &*it;
}

bool Args::has(std::string_view key) const { return find(key) != nullptr; }

// Always throws. The key is reported with the nesting prefix, for example "options.title".
void Args::fail(std::string_view key, const std::string& detail) const {
  throw Failure(host::argument_error(command_, prefix_ + std::string(key), detail));
}

template <class T>
std::optional<T> Args::optional(std::string_view key) const {
  const host::Json* j = find(key);
  if (j == nullptr) return std::nullopt;
  T out{};
  // `fail` throws, so `out` is only returned after a successful read.
  if (!read(*j, out)) fail(key, std::string("expected ") + expected(static_cast<const T*>(nullptr)));
  return out;
}

template <class T>
T Args::get(std::string_view key) const {
  auto v = optional<T>(key);
  // For example, `object("options").get<std::string>("title")` with no title gives "missing
  // required key options.title".
  if (!v) fail(key, "missing required key " + prefix_ + std::string(key));
  return std::move(*v);
}

// The templates are defined only in this file, so other files can use just the types instantiated
// here. A new argument type needs its own pair of lines.
template std::optional<std::string> Args::optional(std::string_view) const;
template std::optional<bool> Args::optional(std::string_view) const;
template std::optional<std::int64_t> Args::optional(std::string_view) const;
template std::optional<double> Args::optional(std::string_view) const;
template std::optional<host::Json> Args::optional(std::string_view) const;
template std::optional<std::vector<std::string>> Args::optional(std::string_view) const;
template std::optional<Bytes> Args::optional(std::string_view) const;
template std::string Args::get(std::string_view) const;
template bool Args::get(std::string_view) const;
template std::int64_t Args::get(std::string_view) const;
template double Args::get(std::string_view) const;
template host::Json Args::get(std::string_view) const;
template std::vector<std::string> Args::get(std::string_view) const;
template Bytes Args::get(std::string_view) const;

// An absent or null key gives an empty object, so every nested optional read is nullopt and nested
// `get` reports the full dotted key. Only a present non-object value is an error.
Args Args::object(std::string_view key) const {
  const host::Json* j = find(key);
  if (j != nullptr && !j->is_object()) fail(key, "expected an object");
  return Args(command_, j != nullptr ? *j : host::Json::object(), prefix_ + std::string(key) + ".");
}

std::string plain_name(const Args& args, std::string_view key, std::string_view what) {
  auto name = args.get<std::string>(key);
  // An empty name is refused. The cast to unsigned char keeps `isalnum` defined for bytes above
  // 127. "my-event:1" passes; "a b" or "é" fails.
  bool plain = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '/' || c == ':' || c == '_';
  });
  if (!plain) throw Failure(fmt::format("{} must include only alphanumeric characters, `-`, `/`, `:` and `_`.", what));
  return name;
}

bool Resources::close(std::uint32_t rid) {
  // Declared before the lock so it is destroyed after the lock is released: the resource's
  // destructor runs outside the mutex.
  std::shared_ptr<void> dying;  // released after the lock
  std::lock_guard lock(mutex_);
  auto it = items_.find(rid);
  if (it == items_.end()) return false;
  dying = std::move(it->second.value);
  items_.erase(it);
  return true;
}

std::string Resources::missing(std::uint32_t rid) { return fmt::format("resource id {} is invalid", rid); }

std::shared_ptr<GtkWebWindow> Request::window() const {
  // Without "label" the target is the calling window. A window that exists but has no GTK window
  // yet is treated as not found.
  std::string label = args.get_or<std::string>("label", caller);
  auto w = std::static_pointer_cast<GtkWebWindow>(app.window(label));
  if (!w || w->gtk_window() == nullptr) throw Failure("window not found: " + label);
  return w;
}

ScopedPath Request::scoped(const std::string& path, std::optional<std::int64_t> base) const {
  namespace fs = std::filesystem;
  // Empty paths and embedded NUL bytes are refused before any path handling.
  if (path.empty() || path.find('\0') != std::string::npos) throw Failure("forbidden path: " + path);
  fs::path p(path);
  if (p.is_relative()) {
    if (!base) throw Failure("forbidden path: " + path + " (a relative path needs a base folder)");
    // A relative path is joined onto the base folder chosen by number. Without a base number it is
    // refused.
    auto dir = base_directory(static_cast<int>(*base), app.paths());
    if (!dir) throw Failure(fmt::format("base folder {} is not available", *base));
    p = *dir / p;
  }
  // Every "." or ".." component is refused instead of normalised, so "/a/../b" or "/a/./b" never
  // reaches the scope check.
  for (const auto& part : p) {
    if (part == "." || part == "..") throw Failure("forbidden path: " + p.string());
  }
  // With no scope, every path is forbidden; otherwise the scope decides, given the command name.
  auto scoped = scope ? scope->scoped_path(command, p) : std::nullopt;
  if (!scoped) throw Failure("forbidden path: " + p.string());
  return std::move(*scoped);
}

void Request::blocking(std::function<host::Json()> work) const {
  // The responder and command are copied into the task, so it does not depend on the `Request`,
  // which is gone by the time the task runs.
  app.tasks().spawn_blocking([work = std::move(work), responder = responder, command = command] {
    host::Json value;
    std::optional<std::string> refused;
    auto failure = guarded(kTarget, "command " + command, [&] {
      // A `Failure` is caught here so its own text becomes the rejection. Any other exception is
      // left to `guarded`, which reports it as `failure`. When both are set, the `Failure` text
      // wins.
      try {
        value = work();
      } catch (const Failure& f) {
        refused = f.what();
      }
    });
    if (refused || failure) {
      responder->reject(refused ? *refused : *failure);
    } else {
      responder->resolve(std::move(value));
    }
  });
}

// Resolves synchronously with the function's result. A `Failure` it throws propagates to
// `Services::run`, which rejects.
Handler answer(std::function<host::Json(Request&)> fn) {
  return [fn = std::move(fn)](Request& r) { r.responder->resolve(fn(r)); };
}

void add_unavailable(Registry& registry, std::initializer_list<std::string_view> names) {
  for (auto name : names) {
    registry.emplace(std::string(name), [](Request& r) { r.responder->reject(unavailable(r.command)); });
  }
}

const Registry& registry() {
  // Built once on the first call; the language makes this initialisation thread-safe, and the
  // table is only read afterwards.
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

bool Services::run(Call& call, std::shared_ptr<const CommandScope> scope) {
  const auto& all = registry();
  auto it = all.find(call.command);
  if (it == all.end()) return false;
  // The top-level `Args` has no prefix, so errors name keys as given.
  Request request{app, *this, call.command, call.window_label, Args(call.command, call.args), std::move(scope),
                  call.responder};
  try {
    it->second(request);
  } catch (const Failure& f) {
    call.responder->reject(f.what());
  }
  // Anything else reaches the bridge, which answers with the failure's text.
  return true;
}

}  // namespace platform
}  // namespace host::gtk
