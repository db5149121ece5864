// app and os: what the application and the system it runs on are.
#include <sys/utsname.h>
#include <webkit2/webkit2.h>

#include <fmt/format.h>

#include "gtk_app.hpp"
#include "platform.hpp"

namespace host::gtk::platform {
namespace {

std::string machine() {
  struct utsname u {};
  if (::uname(&u) != 0) return "";
  std::string m = u.machine;
  if (m == "i386" || m == "i486" || m == "i586" || m == "i686") return "x86";
  if (m == "arm64") return "aarch64";
  if (m.starts_with("armv")) return "arm";
  return m;
}

std::string os_version() {
  if (const GCharPtr id(g_get_os_info(G_OS_INFO_KEY_VERSION_ID)); id) return id.get();
  struct utsname u {};
  return ::uname(&u) == 0 ? u.release : "";
}

// The user's language as a BCP 47 tag ("de_AT.UTF-8@euro" is "de-AT"); null for the C locale.
host::Json locale() {
  const gchar* const* names = g_get_language_names();
  if (names == nullptr || names[0] == nullptr) return nullptr;
  std::string tag = names[0];
  tag = tag.substr(0, tag.find_first_of(".@"));
  if (tag.empty() || tag == "C" || tag == "POSIX") return nullptr;
  std::replace(tag.begin(), tag.end(), '_', '-');
  return tag;
}

}  // namespace

void add_app_commands(Registry& r) {
  r["app.version"] = answer([](Request& q) -> host::Json { return q.app.definition().version; });
  r["app.name"] = answer([](Request& q) -> host::Json { return q.app.definition().name; });
  r["app.identifier"] = answer([](Request& q) -> host::Json { return q.app.definition().identifier; });
  // A plain executable, not one of the package formats.
  r["app.bundle_type"] = answer([](Request&) -> host::Json { return nullptr; });
  r["app.supports_multiple_windows"] = answer([](Request&) -> host::Json { return true; });
  // The web engine the shell is built on, as it runs.
  r["app.framework_version"] = answer([](Request&) -> host::Json {
    return fmt::format("{}.{}.{}", webkit_get_major_version(), webkit_get_minor_version(), webkit_get_micro_version());
  });
  // Listeners for the system's back button, which desktops do not have.
  add_unavailable(r, {"app.register_listener", "app.remove_listener"});

  r["os.platform"] = answer([](Request&) -> host::Json { return "linux"; });
  r["os.os_type"] = answer([](Request&) -> host::Json { return "linux"; });
  r["os.family"] = answer([](Request&) -> host::Json { return "unix"; });
  r["os.exe_extension"] = answer([](Request&) -> host::Json { return ""; });
  r["os.arch"] = answer([](Request&) -> host::Json { return machine(); });
  r["os.version"] = answer([](Request&) -> host::Json { return os_version(); });
  r["os.locale"] = answer([](Request&) -> host::Json { return locale(); });
}

void add_process_commands(Registry& r) {
  r["process.exit"] = answer([](Request& q) -> Answer {
    QTRY(auto code, q.args.get_or<std::int64_t>("code", 0));
    if (code < INT32_MIN || code > INT32_MAX) return err(q.args.error("code", "out of range"));
    q.app.exit(static_cast<int>(code));
    return nullptr;
  });
  // Never answered: the page goes away with this process.
  r["process.restart"] = [](Request& q) -> VoidResult {
    q.app.restart();
    return {};
  };
}

}  // namespace host::gtk::platform
