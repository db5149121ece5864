#include "auth/diagnostics.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "text.hpp"
#include "host/log.hpp"
#include "support/atomic_file.hpp"
#include "support/small_file.hpp"
#include "log_target.hpp"

namespace quibel::auth {
namespace {

constexpr std::size_t kMaxPageEventBytes = 80;

std::int64_t timestamp_ms(std::chrono::system_clock::time_point now) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

// The file that could not be opened last, if any: a page records as often as it likes, so a file
// that cannot be written is logged once, and once more when it can be again.
std::mutex g_failing_mutex;
std::optional<std::filesystem::path> g_failing;

// Whether this opening of `path` changed it from written to failing (or back): then it is logged.
bool changed(const std::filesystem::path& path, bool failed) {
  std::lock_guard lock(g_failing_mutex);
  const bool was_failing = g_failing == path;
  if (failed == was_failing) return false;
  if (failed) {
    g_failing = path;
  } else {
    g_failing.reset();
  }
  return true;
}

// The file opened for this one record (the folder made first); an invalid descriptor when it cannot
// be. Both are private, whatever mode an earlier version left. Whatever else stands under the name
// (a FIFO, a link, a second name of another file) is left alone: a sign-in never waits on it.
support::UniqueFd open_log(host::App& app, int flags) {
  auto path = desktop_auth_debug_log_path(app);
  if (!path) return {};
  (void)support::create_dirs(path->parent_path(), 0700);
  auto fd = support::open_own_file_for_writing(*path, flags, 0600);
  if (!fd) {
    if (changed(*path, true)) QLOG_WARN(kCommandsTarget, "sign-in diagnostics not written to {}: {}", path->string(), fd.error());
    return {};
  }
  if (changed(*path, false)) QLOG_INFO(kCommandsTarget, "sign-in diagnostics written to {} again", path->string());
  (void)::fchmod(fd->get(), 0600);
  return std::move(*fd);
}

}  // namespace

std::optional<std::filesystem::path> desktop_auth_debug_log_path(host::App& app) {
  const auto& dir = app.paths().log;
  if (dir.empty()) return std::nullopt;
  return dir / "desktop-auth-debug.jsonl";
}

void reset_desktop_auth_debug_log(host::App& app) { (void)open_log(app, O_TRUNC); }

void emit_desktop_auth_debug(host::App& app, AuthState& state, const std::string& event, Record data) {
  Record record = {{"data", std::move(data)},
                   {"event", event},
                   {"timestampMs", timestamp_ms(app.tasks().clock().wall_now())}};
  state.record_desktop_auth_debug(record);
  if (auto fd = open_log(app, O_APPEND)) {
    // One write of the whole line: appends of other records never land inside it.
    const std::string line = compact(record) + "\n";
    (void)!::write(fd.get(), line.data(), line.size());
  }
  app.emit("desktop-auth:debug", host::Json(record));
}

void cmd_record_desktop_auth_debug(host::App& app, AuthState& state, const std::string& event, Record data) {
  const std::string name = trimmed(event);
  if (name.empty() || name.size() > kMaxPageEventBytes) return;
  emit_desktop_auth_debug(app, state, name, std::move(data));
}

Record cmd_take_desktop_auth_debug_events(AuthState& state) {
  Record out = Record::array();
  for (auto& r : state.take_desktop_auth_debug_events()) out.push_back(std::move(r));
  return out;
}

}  // namespace quibel::auth
