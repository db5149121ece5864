/*
 * Builds the app's folders from the XDG base-directory variables, falling back to defaults under
 * HOME, each joined with the identifier; logs go under the state folder. Getenv is passed in so
 * the environment can be replaced, and real_getenv reads the process's own.
 */
#include "host/paths.hpp"

#include <cstdlib>

namespace host {

std::optional<std::string> real_getenv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

quibel::Result<AppPaths, std::string> app_paths(const std::string& identifier, const Getenv& getenv) {
  namespace fs = std::filesystem;
  std::optional<fs::path> home;
  if (auto h = getenv("HOME"); h && !h->empty() && fs::path(*h).is_absolute()) home = fs::path(*h);

  // An XDG variable counts only when it is an absolute path; otherwise the default under HOME.
  auto base = [&](const char* var, const char* fallback) -> std::optional<fs::path> {
    if (auto v = getenv(var); v && !v->empty() && fs::path(*v).is_absolute()) return fs::path(*v);
    if (!home) return std::nullopt;
    return *home / fallback;
  };
  auto config = base("XDG_CONFIG_HOME", ".config");
  auto data = base("XDG_DATA_HOME", ".local/share");
  auto cache = base("XDG_CACHE_HOME", ".cache");
  auto state = base("XDG_STATE_HOME", ".local/state");
  // HOME is needed even when all four XDG variables are absolute, since it is returned too.
  // Example: HOME "relative" with every XDG variable set still gives the error.
  if (!config || !data || !cache || !state || !home) {
    return quibel::err(std::string("could not determine the home folder: HOME is not an absolute path"));
  }
  return AppPaths{*config / identifier, *data / identifier, *cache / identifier, *state / identifier / "logs", *home};
}

}  // namespace host
