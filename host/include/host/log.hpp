// The process-wide levelled logger. Every record carries a target (a module path such as
// "quibel_desktop_lib::bundle::download"), its source file and line. A record is one line: control,
// bidirectional and line-separator characters of its message are written out as escapes, and a
// message longer than 8 KiB is cut, with the count of the bytes left out.
//
//   QLOG_INFO(kTarget, "tray install failed: {}", text);
//
// The filter comes from QUIBEL_LOG: a level ("debug") or comma-separated "target=level" pairs, with
// an optional bare default level. As with the usual filter of this form, a directive covers every
// target that begins with it, so "quibel_desktop" covers the whole shell.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace host::log {

enum class Level { trace = 0, debug, info, warn, error, off };

// The shell's records of its own executable carry this target bare; every other target of the
// shell begins with it ("quibel_desktop_lib::…" for the modules, "quibel_desktop::…" for the
// platform layer).
inline constexpr const char* kShellTarget = "quibel_desktop";

// Reads QUIBEL_LOG (default "info") and QUIBEL_LOG_STYLE ("auto", "always" or "never" colour).
void init_from_env();
// Replaces the filter; used by init_from_env and by tests.
void set_filter(std::string_view filter_text);

bool enabled(std::string_view target, Level level);
void write(std::string_view target, Level level, const char* file, int line, std::string_view message);

}  // namespace host::log

#define QLOG(level, target, ...)                                                            \
  do {                                                                                      \
    if (::host::log::enabled((target), ::host::log::Level::level))                          \
      ::host::log::write((target), ::host::log::Level::level, __FILE__, __LINE__,           \
                         ::fmt::format(__VA_ARGS__));                                       \
  } while (0)

#define QLOG_TRACE(target, ...) QLOG(trace, target, __VA_ARGS__)
#define QLOG_DEBUG(target, ...) QLOG(debug, target, __VA_ARGS__)
#define QLOG_INFO(target, ...) QLOG(info, target, __VA_ARGS__)
#define QLOG_WARN(target, ...) QLOG(warn, target, __VA_ARGS__)
#define QLOG_ERROR(target, ...) QLOG(error, target, __VA_ARGS__)
