// The shell's own words in every language it speaks: one read-only table compiled into the shell.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace quibel::i18n {

struct Row {
  std::string_view locale;
  std::string_view key;
  std::string_view text;
};

// The order is also the order in which `resolve` tries languages; "en-US" is the fallback everywhere.
inline constexpr std::array<std::string_view, 10> SUPPORTED_LOCALES{
    "en-US", "de-DE", "es-ES", "fr-FR", "it-IT", "pt-BR", "ja-JP", "ko-KR", "zh-CN", "vi-VN"};

inline constexpr std::string_view DEFAULT_LOCALE = SUPPORTED_LOCALES[0];

inline constexpr std::size_t SHELL_TEXT_ROWS = 670;

// Sorted by (locale, key) as byte strings, so lookups are a binary search; never changed at run time.
extern const std::array<Row, SHELL_TEXT_ROWS> SHELL_TEXT;

}  // namespace quibel::i18n
