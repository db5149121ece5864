#include "host/log.hpp"

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "support/text.hpp"

namespace host::log {
namespace {

struct Directive {
  std::string target;  // empty: the default
  Level level;
};

struct Filter {
  Level fallback = Level::info;
  std::vector<Directive> directives;  // longest target first
};

std::shared_mutex filter_mutex;
Filter filter;

bool parse_level(std::string_view s, Level& out) {
  static constexpr std::pair<std::string_view, Level> kLevels[] = {
      {"trace", Level::trace}, {"debug", Level::debug}, {"info", Level::info},
      {"warn", Level::warn},   {"error", Level::error}, {"off", Level::off}};
  std::string lower = quibel::support::ascii_lower(s);
  if (lower == "warning") lower = "warn";
  for (auto [name, level] : kLevels) {
    if (lower == name) {
      out = level;
      return true;
    }
  }
  return false;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A directive covers every target that begins with it: "a::b" covers "a::b::c", and
// "quibel_desktop" also covers "quibel_desktop_lib::…", the modules of the shell's library.
bool covers(std::string_view directive, std::string_view target) { return target.starts_with(directive); }

std::shared_ptr<spdlog::logger> make_logger(std::string_view style) {
  spdlog::color_mode mode = spdlog::color_mode::automatic;
  if (style == "always") mode = spdlog::color_mode::always;
  if (style == "never") mode = spdlog::color_mode::never;
  auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(mode);
  auto logger = std::make_shared<spdlog::logger>("quibel", sink);
  logger->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%-5l%$ %n %s:%# %v", spdlog::pattern_time_type::utc);
  logger->set_level(spdlog::level::trace);
  logger->flush_on(spdlog::level::warn);
  return logger;
}

std::shared_ptr<spdlog::logger>& logger() {
  static std::shared_ptr<spdlog::logger> instance = make_logger("auto");
  return instance;
}

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::trace: return spdlog::level::trace;
    case Level::debug: return spdlog::level::debug;
    case Level::info: return spdlog::level::info;
    case Level::warn: return spdlog::level::warn;
    case Level::error: return spdlog::level::err;
    case Level::off: break;
  }
  return spdlog::level::off;
}

// A record holds at most this many bytes of its message; the rest is counted, not written.
constexpr std::size_t kMaxMessageBytes = 8 * 1024;

// The code point of the character at `i` when it reorders or splits a line for its reader without
// being a control: the bidirectional marks, embeddings, overrides and isolates, and the line and
// paragraph separators. Each has one UTF-8 form, and a lead byte never stands inside another
// character, so its bytes alone find it.
char32_t format_char_at(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0u; };
  if (byte(0) == 0xD8 && byte(1) == 0x9C) return 0x061C;
  if (byte(0) != 0xE2 || (byte(1) != 0x80 && byte(1) != 0x81) || (byte(2) & 0xC0) != 0x80) return 0;
  const char32_t cp = 0x2000 | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
  const bool listed = cp == 0x200E || cp == 0x200F || (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
  return listed ? cp : 0;
}

// Messages carry text of pages and servers: a control character in one never starts a line of its
// own or steers the terminal, a format character never reorders or splits what the reader sees
// (both are written out as "\u{...}"), and a long one is cut on a character boundary.
std::string record_text(std::string_view message) {
  const std::string_view kept = quibel::support::cut_on_char_boundary(message, kMaxMessageBytes);
  const std::string escaped = quibel::support::escape_control_chars(kept);
  std::string text;
  text.reserve(escaped.size());
  for (std::size_t i = 0; i < escaped.size();) {
    if (const char32_t cp = format_char_at(escaped, i); cp != 0) {
      text += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
      i += cp == 0x061C ? 2 : 3;
    } else {
      text += escaped[i++];
    }
  }
  if (kept.size() < message.size()) text += fmt::format("\u2026 [{} bytes left out]", message.size() - kept.size());
  return text;
}

}  // namespace

void set_filter(std::string_view filter_text) {
  Filter next;
  std::string_view rest = filter_text;
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view item = trim(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    if (item.empty()) continue;
    size_t eq = item.find('=');
    Level level{};
    if (eq == std::string_view::npos) {
      if (parse_level(item, level)) {
        next.fallback = level;
      } else {
        next.directives.push_back({std::string(item), Level::trace});  // a bare target: everything
      }
    } else if (parse_level(trim(item.substr(eq + 1)), level)) {
      next.directives.push_back({std::string(trim(item.substr(0, eq))), level});
    }
  }
  std::stable_sort(next.directives.begin(), next.directives.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  std::unique_lock lock(filter_mutex);
  filter = std::move(next);
}

void init_from_env() {
  const char* filter_text = std::getenv("QUIBEL_LOG");
  set_filter(filter_text != nullptr ? filter_text : "info");
  const char* style = std::getenv("QUIBEL_LOG_STYLE");
  if (style != nullptr) logger() = make_logger(style);
}

bool enabled(std::string_view target, Level level) {
  if (level == Level::off) return false;
  std::shared_lock lock(filter_mutex);
  for (const auto& d : filter.directives) {
    if (covers(d.target, target)) return level >= d.level;
  }
  return level >= filter.fallback;
}

void write(std::string_view target, Level level, const char* file, int line, std::string_view message) {
  const std::string text = record_text(message);
  // The target stands where spdlog puts the logger name.
  spdlog::details::log_msg msg(spdlog::source_loc{file, line, ""}, spdlog::string_view_t(target.data(), target.size()),
                               to_spdlog(level), spdlog::string_view_t(text.data(), text.size()));
  auto& sinks = logger()->sinks();
  for (auto& sink : sinks) {
    sink->log(msg);
    if (level >= Level::warn) sink->flush();
  }
}

}  // namespace host::log
