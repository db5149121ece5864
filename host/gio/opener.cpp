#include "host/opener.hpp"

#include <gio/gio.h>

#include "gtk/gobject.hpp"

namespace host {

VoidResult open_uri(const std::string& uri) {
  GError* raw = nullptr;
  if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &raw)) return {};
  gtk::GErrorPtr error(raw);
  return quibel::err(std::string(error ? error->message : "no application handles this address"));
}

}  // namespace host
