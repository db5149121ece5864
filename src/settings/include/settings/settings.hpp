// The one user setting the shell keeps: the language the page last reported, in settings.json of the
// configuration folder. Reading is lenient (any problem gives the defaults); writing replaces the
// file in one step.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "support/result.hpp"

namespace quibel::settings {

struct Settings {
  // Canonical language tag, e.g. "en-GB"; none when no language was ever stored.
  std::optional<std::string> ui_locale;

  bool operator==(const Settings&) const = default;
};

// settings.json in `config_dir`; none when there is no configuration folder.
std::optional<std::filesystem::path> path_in(const std::optional<std::filesystem::path>& config_dir);

// Never fails: a missing, unreadable or non-UTF-8 file gives the defaults silently; a malformed or
// oversized one, or a FIFO or device under the name (never read), gives them with a warning.
Settings load(const std::filesystem::path& path);

// Creates the missing folders, then writes the three-line form through a synced temporary file.
Result<void, std::error_code> save(const std::filesystem::path& path, const Settings& settings);

}  // namespace quibel::settings
