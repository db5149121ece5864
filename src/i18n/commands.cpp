/*
 * Connects the language tables to the app: it picks the starting language, records language
 * reports from the page, and serves the page its UI text. init reads the stored setting, or else
 * the environment. report_language canonicalizes a tag, switches the current language and saves
 * the tag under a mutex; cmd_set_ui_locale then runs the registered relabel hooks only when the
 * language really changed. ui_text collects, for one scope, every non-plural key of the
 * default-locale table, translated into the requested locale.
 */
#include "i18n/commands.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <mutex>

#include "host/log.hpp"
#include "i18n/i18n.hpp"
#include "settings/settings.hpp"

namespace quibel::i18n {
namespace {

constexpr const char* kTarget = "quibel_desktop_lib::i18n";

// Keys ending in one of these suffixes are left out of ui_text; plural text is chosen by count
// through plural_in instead.
constexpr std::array<std::string_view, 6> kPluralSuffixes{"_zero", "_one", "_two", "_few", "_many", "_other"};

bool plural_form(std::string_view key) {
  return std::ranges::any_of(kPluralSuffixes, [key](std::string_view s) { return key.ends_with(s); });
}

// Serializes load-compare-save of the stored language together with the switch of the current one,
// so two concurrent reports cannot leave the stored and the current language from different reports.
std::mutex& settings_write() {
  static std::mutex m;
  return m;
}

struct Hooks {
  std::mutex lock;
  RelabelHooks hooks;
};

Hooks& hooks_state() {
  static Hooks h;
  return h;
}

// Copies the hooks under the lock and calls them after releasing it. A hook that calls
// set_relabel_hooks therefore cannot deadlock on the non-recursive mutex. A menu failure is only
// logged.
void relabel(std::string_view locale) {
  RelabelHooks hooks;
  {
    Hooks& state = hooks_state();
    std::lock_guard hold(state.lock);
    hooks = state.hooks;
  }
  if (hooks.tray) hooks.tray();
  if (hooks.menu) {
    if (auto installed = hooks.menu(); !installed)
      QLOG_WARN(kTarget, "could not rewrite the menu bar in {}: {}", locale, installed.error());
  }
}

}  // namespace

// Produces {"locale": ..., "text": {key: value}}; when a key repeats, its last value wins.
void to_json(nlohmann::json& out, const UiText& words) {
  nlohmann::json text = nlohmann::json::object();
  for (const auto& [key, value] : words.text) text[std::string(key)] = value;
  out = nlohmann::json{{"locale", words.locale}, {"text", std::move(text)}};
}

// The keys come from the default locale's rows, found by equal_range, which requires SHELL_TEXT to
// be sorted by locale. Each value is then looked up in locale with text_in's fallbacks. Example:
// scope "menu" keeps "menu.quit" but drops "menubar.x" and "menu.items_one".
UiText ui_text(std::string_view locale, std::string_view scope) {
  std::string prefix = std::string(scope) + ".";
  UiText words{std::string(locale), {}};
  auto english = std::ranges::equal_range(SHELL_TEXT, DEFAULT_LOCALE, {}, &Row::locale);
  for (const Row& row : english)
    if (row.key.starts_with(prefix) && !plural_form(row.key))
      words.text.emplace_back(row.key, text_in(locale, row.key));
  return words;
}

nlohmann::json cmd_ui_text(std::string_view scope) { return ui_text(current(), scope); }

// A serialization error yields an empty object, so the script still assigns valid JSON.
std::string words_script(std::string_view scope) {
  std::string json;
  try {
    json = nlohmann::json(ui_text(current(), scope)).dump();
  } catch (const nlohmann::json::exception&) {
    json = "{}";
  }
  return "window.__QUIBEL_SHELL_TEXT__ = " + json + ";";
}

std::optional<std::string> process_env(const char* name) {
  const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): read once at start-up
  if (!value) return std::nullopt;
  return std::string(value);
}

// The first variable with a non-empty value wins, checked in the order LANGUAGE, LC_ALL,
// LC_MESSAGES, LANG. Example: LANGUAGE=":de_AT:en" gives "de_AT", while LANGUAGE="" falls through
// to LC_ALL.
std::optional<std::string> system_locale(const Getenv& getenv) {
  for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    std::optional<std::string> value = getenv(name);
    if (!value) continue;
    std::string_view v = *value;
    if (std::string_view(name) == "LANGUAGE") {
      // A priority list such as "de_AT:de:en"; empty entries are skipped.
      while (v.starts_with(':')) v.remove_prefix(1);
      v = v.substr(0, v.find(':'));
    }
    if (!v.empty()) return std::string(v);
  }
  return std::nullopt;
}

// A stored ui_locale wins over the environment. With neither, set_current gets an empty string,
// which resolve turns into DEFAULT_LOCALE.
void init(const std::optional<std::filesystem::path>& config_dir, const Getenv& getenv) {
  std::optional<std::string> source;
  if (auto path = settings::path_in(config_dir)) source = settings::load(*path).ui_locale;
  if (!source) source = system_locale(getenv).value_or("");
  std::string_view resolved = set_current(*source).first;
  QLOG_INFO(kTarget, "shell language {} (from {:?})", resolved, *source);
}

// A blank tag changes nothing and is not an error; a malformed tag is an error. Otherwise the
// current language switches to the tag's resolved locale, and the canonical tag is saved only when
// it differs from the stored one, so repeated reports do not rewrite the file. If the save fails,
// the switch has already happened.
Result<std::optional<LanguageSwitch>, std::string> report_language(
    const std::optional<std::filesystem::path>& settings_path, std::string_view tag) {
  if (trim(tag).empty()) return std::optional<LanguageSwitch>{};
  std::optional<std::string> canonical = canonical_tag(tag);
  if (!canonical) return err(fmt::format("not a language tag: {}", tag));

  std::lock_guard hold(settings_write());
  auto [resolved, changed] = set_current(*canonical);
  LanguageSwitch switched{resolved, changed};
  if (settings_path && settings::load(*settings_path).ui_locale != canonical) {
    // The canonical tag is stored, not the resolved locale: en_GB is kept as en-GB.
    if (auto saved = settings::save(*settings_path, settings::Settings{canonical}); !saved)
      return err(fmt::format("could not save {}: {}", settings_path->string(), saved.error().message()));
  }
  return std::optional<LanguageSwitch>{switched};
}

void set_relabel_hooks(RelabelHooks hooks) {
  Hooks& state = hooks_state();
  std::lock_guard hold(state.lock);
  state.hooks = std::move(hooks);
}

// Relabeling runs only on an actual change, so a blank tag or an unchanged locale returns success
// without touching the tray or the menu.
Result<void, std::string> cmd_set_ui_locale(const std::optional<std::filesystem::path>& config_dir,
                                            std::string_view locale) {
  auto report = report_language(settings::path_in(config_dir), locale);
  if (!report) return err(std::move(report.error()));
  if (*report && (*report)->changed) relabel((*report)->locale);
  return {};
}

namespace {

ipc::Prepared ui_text_command(const ipc::Request& q) {
  QTRY(auto scope, q.args.get<std::string>("scope"));
  return ipc::answer_with([scope]() -> ipc::Answer { return host::Json(cmd_ui_text(scope)); });
}

ipc::Prepared set_ui_locale_command(const ipc::Request& q) {
  QTRY(auto locale, q.args.get<std::string>("locale"));
  // The config folder is copied into the closure, so the work does not reach back into the
  // request.
  return ipc::answer_with([config = q.app.paths().config, locale] { return ipc::done(cmd_set_ui_locale(config, locale)); });
}

}  // namespace

ipc::Commands commands() {
  return {
      {"cmd_set_ui_locale", ipc::Kind::Blocking, set_ui_locale_command},
      {"cmd_ui_text", ipc::Kind::Sync, ui_text_command},
  };
}

}  // namespace quibel::i18n
