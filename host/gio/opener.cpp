/*
 * Opens addresses with the desktop's default handler, finds programs on PATH, and starts programs
 * without waiting for them.
 */
#include "host/gio/opener.hpp"

#include <gio/gio.h>

#include <cstdlib>

#include "host/core/glib_ref.hpp"
#include "support/path_search.hpp"

namespace host {

VoidResult open_uri(const std::string& uri) {
  GError* raw = nullptr;
  if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &raw)) return {};
  GErrorPtr error(raw);
  return quibel::err(std::string(error ? error->message : "no application handles this address"));
}

std::optional<std::string> find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  // An unset PATH is searched as an empty one.
  return quibel::support::find_on_path(name, path != nullptr ? path : "");
}

VoidResult start_program(const std::vector<std::string>& argv) {
  // An empty argv has no program name to spawn.
  if (argv.empty()) return quibel::err(std::string("no program to start"));
  std::vector<gchar*> c_argv;
  // The pointers borrow from `argv`, which must outlive the spawn call; the const_cast only fits
  // GLib's signature.
  for (const auto& a : argv) c_argv.push_back(const_cast<gchar*>(a.c_str()));
  // GLib reads argv up to a null entry.
  c_argv.push_back(nullptr);
  GError* raw = nullptr;
  // Without G_SPAWN_DO_NOT_REAP_CHILD GLib starts it through an intermediate child, so nothing
  // waits for it and it leaves no zombie behind.
  if (g_spawn_async(nullptr, c_argv.data(), nullptr, G_SPAWN_CHILD_INHERITS_STDIN, nullptr, nullptr, nullptr, &raw))
    return {};
  GErrorPtr error(raw);
  return quibel::err(std::string(error ? error->message : "the program could not be started"));
}

}  // namespace host
