// The folders pages may name as the base of a path, numbered as pages send them.
#pragma once

#include <filesystem>
#include <optional>

#include "host/paths.hpp"

namespace host {

enum class BaseDirectory {
  Audio = 1,
  Cache,
  Config,
  Data,
  LocalData,
  Document,
  Download,
  Picture,
  Public,
  Video,
  Resource,
  Temp,
  AppConfig,
  AppData,
  AppLocalData,
  AppCache,
  AppLog,
  Desktop,
  Executable,
  Font,
  Home,
  Runtime,
  Template,
};

// Thread: any. The folder, or nullopt when this user has none (no Downloads folder configured, no
// runtime folder, a number outside the list). The user's own folders come from the desktop's
// user-dirs settings, read once per process.
std::optional<std::filesystem::path> base_directory(int number, const AppPaths& app);

}  // namespace host
