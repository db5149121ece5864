#include "host/log.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string_view>

namespace {

using host::log::enabled;
using host::log::Level;
using host::log::set_filter;

TEST(LogFilter, MatchesLevelsAndTargetPrefixesOnPathBoundaries) {
  struct Case {
    const char* filter_text;
    const char* target;
    Level level;
    bool on;
  } cases[] = {
      {"info", "quibel_desktop", Level::info, true},
      {"info", "quibel_desktop", Level::warn, true},
      {"info", "quibel_desktop", Level::error, true},
      {"info", "quibel_desktop", Level::debug, false},
      {"", "quibel_desktop", Level::info, true},  // no directive: the default info
      {"", "quibel_desktop", Level::debug, false},
      {"DEBUG", "x", Level::debug, true},
      {"warn,quibel_desktop_lib::bundle=debug", "quibel_desktop_lib::bundle::download", Level::debug, true},
      {"warn,quibel_desktop_lib::bundle=debug", "quibel_desktop_lib::bundles", Level::info, false},
      {"warn,quibel_desktop_lib::bundle=debug", "quibel_desktop_lib::boot", Level::info, false},
      {"quibel_desktop_lib=error,quibel_desktop_lib::boot=trace", "quibel_desktop_lib::boot", Level::trace, true},
      {"quibel_desktop_lib=error,quibel_desktop_lib::boot=trace", "quibel_desktop_lib::auth", Level::warn, false},
      {"off", "quibel_desktop", Level::error, false},
      {"quibel_desktop", "quibel_desktop", Level::trace, true},  // a bare target: everything of it
      {"nonsense=loud", "quibel_desktop", Level::info, true},   // unreadable pairs are skipped
  };
  for (const auto& c : cases) {
    set_filter(c.filter_text);
    EXPECT_EQ(enabled(c.target, c.level), c.on) << "'" << c.filter_text << "' " << c.target;
  }
  set_filter("info");
}

// Text of pages and servers inside a message: every record stays one line, with no byte that steers
// the terminal.
TEST(LogRecords, ControlCharactersInAMessageAreWrittenOut) {
  set_filter("info");
  ::testing::internal::CaptureStderr();
  using namespace std::literals;
  QLOG_INFO("quibel_desktop", "page said {}", "a\nb\r\tc\x1b[31md\u0085e\x7f\0f\u00e9"sv);
  const std::string written = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(written.find(R"(page said a\nb\r\tc\u{1b}[31md\u{85}e\u{7f}\0f)" "\u00e9\n"), std::string::npos) << written;
  EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 1);
}

}  // namespace
