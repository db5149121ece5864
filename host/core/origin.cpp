#include "host/origin.hpp"

#include <glib.h>

#include <memory>

namespace host {
namespace {

struct UriDeleter {
  void operator()(GUri* u) const { g_uri_unref(u); }
};
using UriPtr = std::unique_ptr<GUri, UriDeleter>;

UriPtr parse(std::string_view url) {
  std::string s(url);
  return UriPtr(g_uri_parse(s.c_str(), G_URI_FLAGS_NONE, nullptr));
}

bool is_local_origin(GUri* uri, std::string_view scheme) {
  const char* s = g_uri_get_scheme(uri);
  const char* h = g_uri_get_host(uri);
  return s != nullptr && h != nullptr && scheme == s && std::string_view(h) == "localhost" &&
         g_uri_get_userinfo(uri) == nullptr && g_uri_get_port(uri) == -1;
}

}  // namespace

bool is_app_origin(std::string_view url) {
  auto uri = parse(url);
  return uri && is_local_origin(uri.get(), kAppScheme);
}

bool is_embedded_origin(std::string_view url) {
  auto uri = parse(url);
  return uri && is_local_origin(uri.get(), kEmbeddedScheme);
}

bool is_shell_origin(std::string_view url) {
  auto uri = parse(url);
  return uri && (is_local_origin(uri.get(), kAppScheme) || is_local_origin(uri.get(), kEmbeddedScheme));
}

bool is_embedded_page(std::string_view url, std::string_view path) {
  auto uri = parse(url);
  return uri && is_local_origin(uri.get(), kEmbeddedScheme) && path == g_uri_get_path(uri.get());
}

}  // namespace host
