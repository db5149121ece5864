#include "host/origin.hpp"

#include "host/url.hpp"

namespace host {
namespace {

bool is_local_origin(const url::Parts& uri, std::string_view scheme) {
  return uri.scheme == scheme && uri.host == "localhost" && !uri.has_user && !uri.has_port;
}

}  // namespace

bool is_app_origin(std::string_view url) {
  auto uri = url::parse(url);
  return uri && is_local_origin(*uri, kAppScheme);
}

bool is_embedded_origin(std::string_view url) {
  auto uri = url::parse(url);
  return uri && is_local_origin(*uri, kEmbeddedScheme);
}

bool is_shell_origin(std::string_view url) {
  auto uri = url::parse(url);
  return uri && (is_local_origin(*uri, kAppScheme) || is_local_origin(*uri, kEmbeddedScheme));
}

bool is_embedded_page(std::string_view url, std::string_view path) {
  auto uri = url::parse(url);
  return uri && is_local_origin(*uri, kEmbeddedScheme) && path == uri->path;
}

}  // namespace host
