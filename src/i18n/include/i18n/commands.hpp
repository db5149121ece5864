// The page-facing side of the shell's languages: word lists for shell pages, the start-up language,
// and the page's report of its own language (stored in settings.json, then tray and menu relabelled).
#pragma once

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ipc/command.hpp"
#include "support/result.hpp"

namespace quibel::i18n {

// The words of one scope in one language; keys in ascending byte order.
struct UiText {
  std::string locale;
  std::vector<std::pair<std::string_view, std::string_view>> text;
};

// {"locale": ..., "text": {key: text, ...}}
void to_json(nlohmann::json& out, const UiText& words);

// The keys "<scope>." that English has, plural families left out, each in `locale` with fallbacks
// and with placeholders unfilled.
UiText ui_text(std::string_view locale, std::string_view scope);

// Answer of the command for the page: the scope's words in the current language. Never blocks.
nlohmann::json cmd_ui_text(std::string_view scope);

// "window.__QUIBEL_SHELL_TEXT__ = {...};" with the scope's words in the current language.
std::string words_script(std::string_view scope);

using Getenv = std::function<std::optional<std::string>(const char*)>;
std::optional<std::string> process_env(const char* name);

// The user's language from LANGUAGE (first entry of its list), LC_ALL, LC_MESSAGES, LANG: the first
// that is set and not empty.
std::optional<std::string> system_locale(const Getenv& getenv = process_env);

// Chooses the start-up language: the stored setting of settings.json in `config_dir` when there is
// one (even an empty one), else the system locale. Never writes the file.
void init(const std::optional<std::filesystem::path>& config_dir, const Getenv& getenv = process_env);

struct LanguageSwitch {
  std::string_view locale;  // resolved, now current
  bool changed;
};
// Switches to the reported tag and stores its canonical form in `settings_path` when it differs
// from the stored one. A blank tag gives no switch and changes nothing. When storing fails, the
// error is answered and the switch stays in force.
Result<std::optional<LanguageSwitch>, std::string> report_language(
    const std::optional<std::filesystem::path>& settings_path, std::string_view tag);

// Relabelling after a language change; either may be empty. `menu` answers the menu install's error.
struct RelabelHooks {
  std::function<void()> tray;
  std::function<Result<void, std::string>()> menu;
};
void set_relabel_hooks(RelabelHooks hooks);

// The page reports its language. Runs on a worker; relabels tray and menu when the shell language
// changed and was stored (through the hooks, outside every lock of this module): when it could not
// be stored, they keep the previous language.
Result<void, std::string> cmd_set_ui_locale(const std::optional<std::filesystem::path>& config_dir,
                                            std::string_view locale);

// cmd_ui_text (sync) and cmd_set_ui_locale (async).
ipc::Commands commands();

}  // namespace quibel::i18n
