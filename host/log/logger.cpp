#include "host/log.hpp"

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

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

// A directive for "a::b" covers "a::b" and "a::b::c", never "a::bc".
bool covers(std::string_view directive, std::string_view target) {
  if (target.substr(0, directive.size()) != directive) return false;
  return target.size() == directive.size() || target.substr(directive.size(), 2) == "::";
}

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
  // Messages carry text of pages and servers: a control character in one never starts a line of
  // its own or steers the terminal.
  const std::string text = quibel::support::escape_control_chars(message);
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
