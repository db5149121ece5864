#include "host/log.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string_view>

namespace {

using host::log::enabled;
using host::log::Level;
using host::log::set_filter;

TEST(LogFilter, MatchesLevelsAndTargetPrefixes) {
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
      {"warn,quibel_desktop_lib::bundle=debug", "quibel_desktop_lib::bundles", Level::info, true},
      // The shell's root covers its library's modules and its platform layer too.
      {"warn,quibel_desktop=debug", "quibel_desktop_lib::auth::deep_link", Level::debug, true},
      {"warn,quibel_desktop=debug", "quibel_desktop::window", Level::debug, true},
      {"warn,quibel_desktop=debug", "other", Level::info, false},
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

// Characters that reorder or split what a reader of the log sees are written out like controls, and
// a record's text is cut at 8 KiB of the message, on a character boundary, saying how much was left
// out.
TEST(LogRecords, FormatCharactersAreWrittenOutAndLongTextIsCut) {
  set_filter("info");
  const std::string long_name(4'000'000, 'x');
  const std::string kept(8192, 'x');
  const struct {
    std::string message;
    std::string written;  // what the record's line ends with, before its line feed
  } cases[] = {
      {"a\u2028b\u2029c", R"(a\u{2028}b\u{2029}c)"},
      {"\u200e\u200f\u061c", R"(\u{200e}\u{200f}\u{61c})"},
      {"\u202a\u202b\u202c\u202d\u202e", R"(\u{202a}\u{202b}\u{202c}\u{202d}\u{202e})"},
      {"\u2066\u2067\u2068\u2069", R"(\u{2066}\u{2067}\u{2068}\u{2069})"},
      {"file\u202egnp.exe", R"(file\u{202e}gnp.exe)"},
      // their neighbours stay
      {"\u200d\u202f\u2065\u206a\u061b\u00e9\u2027", "\u200d\u202f\u2065\u206a\u061b\u00e9\u2027"},
      {"\n\u2028\x1b", R"(\n\u{2028}\u{1b})"},
      {long_name, kept + "\u2026 [3991808 bytes left out]"},
      {kept, kept},
      {std::string(8191, 'a') + "\u00e9tail", std::string(8191, 'a') + "\u2026 [6 bytes left out]"},
      {std::string(8190, 'a') + "\u2028", std::string(8190, 'a') + "\u2026 [3 bytes left out]"},
      {std::string(8192, '\n'), [] {
         std::string s;
         for (int i = 0; i < 8192; ++i) s += "\\n";
         return s;
       }()},  // the cap counts the message's own bytes
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    QLOG_INFO("quibel_desktop", "{}", c.message);
    const std::string written = ::testing::internal::GetCapturedStderr();
    SCOPED_TRACE(written.substr(0, 200));
    EXPECT_TRUE(written.ends_with(" " + c.written + "\n"));
    EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 1);
  }
}

}  // namespace
