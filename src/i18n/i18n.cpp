/*
 * Holds the shell's language logic over the SHELL_TEXT table. It normalizes language tags, matches
 * them to a supported locale, looks up text with fallback to the default locale, fills {{name}}
 * placeholders and chooses plural forms. The current locale is shared state behind a reader-writer
 * lock: current reads it under a shared lock and set_current writes it under an exclusive one.
 * Lookups depend on SHELL_TEXT being sorted by locale and then by key.
 */
#include "i18n/i18n.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <tuple>

#include "support/text.hpp"

namespace quibel::i18n {
namespace {

// After the encoding suffix is cut, tags longer than this are refused outright.
constexpr std::size_t kMaxTagBytes = 35;

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
using support::ascii_lower;
char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool ascii_iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

// Returns everything before the first '-', or the whole tag when there is none: "pt-BR" gives
// "pt".
std::string_view language_of(std::string_view tag) { return tag.substr(0, tag.find('-')); }

struct Current {
  std::shared_mutex lock;
  std::string_view tag = DEFAULT_LOCALE;  // always one of SUPPORTED_LOCALES
};

Current& current_state() {
  static Current state;
  return state;
}

// Argument by argument, each on the result of the previous one: a value that holds the placeholder
// of a later argument is filled by it. Within one argument the scan goes left to right and never
// rescans what it inserted.
void fill_into(std::string& out, std::span<const Arg> args) {
  std::string placeholder;
  // Example: text "{{a}}" with a="{{b}}" and then b="x" gives "x"; with b listed before a, the
  // result stays "{{b}}".
  for (const Arg& a : args) {
    placeholder.assign("{{").append(a.name).append("}}");
    for (std::size_t at = out.find(placeholder); at != std::string::npos;
         at = out.find(placeholder, at + a.value.size()))
      out.replace(at, placeholder.size(), a.value);
  }
}

std::span<const Arg> as_span(Args args) { return {args.begin(), args.size()}; }

}  // namespace

std::string_view trim(std::string_view text) { return support::trim_white_space(text); }

// Trims the tag, cuts it at the first '.' or '@', then splits on '-' or '_'. The first subtag must
// be 2 to 3 letters and is lowercased. Later subtags are 1 to 8 letters or digits: all-letter ones
// of length 2 are uppercased, of length 4 title-cased, and the rest lowercased. Example:
// "en_gb.UTF-8" gives "en-GB", "zh_hant_tw" gives "zh-Hant-TW", and "en--x" gives nullopt.
std::optional<std::string> canonical_tag(std::string_view tag) {
  std::string_view kept = trim(tag);
  kept = kept.substr(0, kept.find_first_of(".@"));
  if (kept.empty() || kept.size() > kMaxTagBytes) return std::nullopt;

  std::string out;
  out.reserve(kept.size());
  bool first = true;
  while (true) {
    std::size_t end = kept.find_first_of("-_");
    std::string_view sub = kept.substr(0, end);
    if (first) {
      if (sub.size() < 2 || sub.size() > 3 || !std::ranges::all_of(sub, ascii_alpha)) return std::nullopt;
      for (char c : sub) out.push_back(ascii_lower(c));
      first = false;
    } else {
      if (sub.empty() || sub.size() > 8 ||
          !std::ranges::all_of(sub, [](char c) { return ascii_alpha(c) || ascii_digit(c); }))
        return std::nullopt;
      bool letters = std::ranges::all_of(sub, ascii_alpha);
      out.push_back('-');
      for (std::size_t i = 0; i < sub.size(); ++i) {
        bool upper = letters && (sub.size() == 2 || (sub.size() == 4 && i == 0));
        out.push_back(upper ? ascii_upper(sub[i]) : ascii_lower(sub[i]));
      }
    }
    if (end == std::string_view::npos) break;
    kept.remove_prefix(end + 1);
  }
  return out;
}

// An invalid tag gives DEFAULT_LOCALE. An exact match is tried only for five-byte tags such as
// "pt-BR". After that, the first supported locale with the same language subtag wins, then
// DEFAULT_LOCALE. Comparisons ignore ASCII case.
std::string_view resolve(std::string_view tag) {
  auto canonical = canonical_tag(tag);
  if (!canonical) return DEFAULT_LOCALE;
  if (canonical->size() == 5)
    for (std::string_view locale : SUPPORTED_LOCALES)
      if (ascii_iequals(locale, *canonical)) return locale;
  std::string_view language = language_of(*canonical);
  for (std::string_view locale : SUPPORTED_LOCALES)
    if (ascii_iequals(language_of(locale), language)) return locale;
  return DEFAULT_LOCALE;
}

std::string_view current() {
  Current& state = current_state();
  std::shared_lock hold(state.lock);
  return state.tag;
}

// Resolves before taking the write lock, and reports whether the resolved locale differs from the
// previous one.
std::pair<std::string_view, bool> set_current(std::string_view tag) {
  std::string_view resolved = resolve(tag);
  Current& state = current_state();
  std::unique_lock hold(state.lock);
  bool changed = state.tag != resolved;
  state.tag = resolved;
  return {resolved, changed};
}

// Binary search on the (locale, key) pair, which is only correct while SHELL_TEXT is sorted by
// locale and then key; a missing pair gives nullopt.
std::optional<std::string_view> lookup(std::string_view locale, std::string_view key) {
  auto wanted = std::tie(locale, key);
  auto it = std::lower_bound(SHELL_TEXT.begin(), SHELL_TEXT.end(), wanted,
                             [](const Row& row, const auto& w) { return std::tie(row.locale, row.key) < w; });
  if (it == SHELL_TEXT.end() || it->locale != locale || it->key != key) return std::nullopt;
  return it->text;
}

// Falls back to the default locale, then to the key itself, so missing text shows the key rather
// than an empty string.
std::string_view text_in(std::string_view locale, std::string_view key) {
  if (auto found = lookup(locale, key)) return *found;
  if (auto english = lookup(DEFAULT_LOCALE, key)) return *english;
  return key;
}

std::string fill(std::string_view text, Args args) {
  std::string out(text);
  fill_into(out, as_span(args));
  return out;
}

// Only the language subtag counts. fr and pt treat 0 and 1 as "one"; es and it treat only 1 as
// "one". Both groups give "many" for non-zero multiples of a million, so fr 2000000 is "many" and
// es 0 is "other". ja, ko, zh and vi are always "other", and any other language is "one" only for
// 1.
std::string_view plural_category(std::string_view locale, std::uint64_t n) {
  std::string_view language = language_of(locale);
  constexpr std::uint64_t kMillion = 1'000'000;
  if (language == "ja" || language == "ko" || language == "zh" || language == "vi") return "other";
  if (language == "fr" || language == "pt") {
    if (n <= 1) return "one";
    return n % kMillion == 0 ? "many" : "other";
  }
  if (language == "es" || language == "it") {
    if (n == 1) return "one";
    return n != 0 && n % kMillion == 0 ? "many" : "other";
  }
  return n == 1 ? "one" : "other";
}

std::string text(std::string_view key) { return std::string(text_in(current(), key)); }

std::string text_with(std::string_view key, Args args) { return text_with_in(current(), key, args); }

std::string text_with_in(std::string_view locale, std::string_view key, Args args) {
  return fill(text_in(locale, key), args);
}

// Tries, in order, the locale's category row, its _other row, the default locale's category row
// and its _other row, then falls back to the bare base_key. {{count}} is filled before args, so an
// arg value containing {{count}} stays literal. Example: fr with n=0 looks for base_key + "_one".
std::string plural_in(std::string_view locale, std::string_view base_key, std::uint64_t n, Args args) {
  std::string key;
  auto row = [&](std::string_view in, std::string_view category) {
    key.assign(base_key).append("_").append(category);
    return lookup(in, key);
  };
  std::optional<std::string_view> found = row(locale, plural_category(locale, n));
  if (!found) found = row(locale, "other");
  if (!found) found = row(DEFAULT_LOCALE, plural_category(DEFAULT_LOCALE, n));
  if (!found) found = row(DEFAULT_LOCALE, "other");

  // 24 bytes hold any uint64 in decimal, which is at most 20 digits, so to_chars has room here.
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  const Arg count{"count", std::string_view(digits, static_cast<std::size_t>(end - digits))};
  std::string out(found.value_or(base_key));
  fill_into(out, std::span<const Arg>(&count, 1));
  fill_into(out, as_span(args));
  return out;
}

}  // namespace quibel::i18n
