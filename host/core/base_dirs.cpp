/*
 * Maps a base-directory number to a folder. The folder comes from the application's own folders or
 * their parents, from GLib's user special folders, from the temporary folder, or from two XDG
 * variables. A folder that cannot be found, or a number that names no BaseDirectory, gives
 * nullopt.
 */
#include "host/core/base_dirs.hpp"

#include <glib.h>

#include "host/paths.hpp"

namespace host {
namespace {

namespace fs = std::filesystem;

std::optional<fs::path> special(GUserDirectory dir) {
  const char* p = g_get_user_special_dir(dir);
  // A null pointer and an empty text both read as no folder.
  if (p == nullptr || *p == '\0') return std::nullopt;
  return fs::path(p);
}

std::optional<fs::path> env_dir(const char* name) {
  auto v = real_getenv(name);
  // A value that is unset, empty or relative is ignored.
  if (!v || v->empty() || !fs::path(*v).is_absolute()) return std::nullopt;
  return fs::path(*v);
}

}  // namespace

std::optional<fs::path> base_directory(int number, const AppPaths& app) {
  switch (static_cast<BaseDirectory>(number)) {
    case BaseDirectory::Audio: return special(G_USER_DIRECTORY_MUSIC);
    // The same rules that made the application's own folders, one level up.
    case BaseDirectory::Cache: return app.cache.parent_path();
    case BaseDirectory::Config: return app.config.parent_path();
    case BaseDirectory::Data:
    case BaseDirectory::LocalData: return app.data.parent_path();
    case BaseDirectory::Document: return special(G_USER_DIRECTORY_DOCUMENTS);
    case BaseDirectory::Download: return special(G_USER_DIRECTORY_DOWNLOAD);
    case BaseDirectory::Picture: return special(G_USER_DIRECTORY_PICTURES);
    case BaseDirectory::Public: return special(G_USER_DIRECTORY_PUBLIC_SHARE);
    case BaseDirectory::Video: return special(G_USER_DIRECTORY_VIDEOS);
    case BaseDirectory::Resource: return std::nullopt;  // the shell ships no resource files
    case BaseDirectory::Temp: return fs::path(g_get_tmp_dir());
    case BaseDirectory::AppConfig: return app.config;
    case BaseDirectory::AppData:
    case BaseDirectory::AppLocalData: return app.data;
    case BaseDirectory::AppCache: return app.cache;
    case BaseDirectory::AppLog: return app.log;
    case BaseDirectory::Desktop: return special(G_USER_DIRECTORY_DESKTOP);
    case BaseDirectory::Executable:
      if (auto bin = env_dir("XDG_BIN_HOME")) return bin;
      // Without an absolute XDG_BIN_HOME, the folder sits under home: /home/u/.local/bin for a
      // home of /home/u.
      return app.home / ".local/bin";
    // For example, a data folder of /home/u/.local/share/id gives /home/u/.local/share/fonts.
    case BaseDirectory::Font: return app.data.parent_path() / "fonts";
    case BaseDirectory::Home: return app.home;
    // There is no fallback here: an unset XDG_RUNTIME_DIR gives nullopt.
    case BaseDirectory::Runtime: return env_dir("XDG_RUNTIME_DIR");
    case BaseDirectory::Template: return special(G_USER_DIRECTORY_TEMPLATES);
  }
  // Reached for a number outside the enumeration, since the cast keeps any int.
  return std::nullopt;
}

}  // namespace host
