#include "host/opener.hpp"

#include "glib_ptr.hpp"

namespace host {

VoidResult open_uri(const std::string& uri) {
  GError* raw = nullptr;
  if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &raw)) return {};
  gio::ErrorPtr error(raw);
  return quibel::err(std::string(error ? error->message : "no application handles this address"));
}

}  // namespace host
