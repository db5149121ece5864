// Per-application folders, after the XDG base-directory rules.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "support/result.hpp"

namespace host {

struct AppPaths {
  std::filesystem::path config;  // $XDG_CONFIG_HOME/<id>   settings.json
  std::filesystem::path data;    // $XDG_DATA_HOME/<id>     bundles/
  std::filesystem::path cache;   // $XDG_CACHE_HOME/<id>    coding-tools/
  std::filesystem::path log;     // $XDG_STATE_HOME/<id>/logs
  std::filesystem::path home;    // $HOME
};

using Getenv = std::function<std::optional<std::string>(const char*)>;
std::optional<std::string> real_getenv(const char* name);

// Fails with a text when neither HOME nor the XDG variable of a folder gives an absolute path.
quibel::Result<AppPaths, std::string> app_paths(const std::string& identifier, const Getenv& getenv = real_getenv);

}  // namespace host
