#include "host/origin.hpp"

#include <glib.h>

#include <memory>

namespace host {
namespace {

struct UriDeleter {
  void operator()(GUri* u) const { g_uri_unref(u); }
};
using UriPtr = std::unique_ptr<GUri, UriDeleter>;

bool is_local(GUri* uri) {
  const char* h = g_uri_get_host(uri);
  return h != nullptr && std::string_view(h) == "localhost" && g_uri_get_userinfo(uri) == nullptr &&
         g_uri_get_port(uri) == -1;
}

}  // namespace

PageUrl::PageUrl(std::string_view url) {
  const std::string text(url);
  UriPtr uri(g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr));
  if (!uri || !is_local(uri.get())) return;
  const char* scheme = g_uri_get_scheme(uri.get());
  if (scheme == nullptr) return;
  if (kAppScheme == scheme) {
    origin_ = Origin::App;
  } else if (kEmbeddedScheme == scheme) {
    origin_ = Origin::Embedded;
    path_ = g_uri_get_path(uri.get());
  }
}

bool is_app_origin(std::string_view url) { return PageUrl(url).is_app(); }
bool is_embedded_page(std::string_view url, std::string_view path) { return PageUrl(url).is_embedded_page(path); }
bool is_embedded_origin(std::string_view url) { return PageUrl(url).is_embedded(); }
bool is_shell_origin(std::string_view url) { return PageUrl(url).is_shell(); }

}  // namespace host
