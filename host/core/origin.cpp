/*
 * Sorts a page URL into the app origin, the embedded origin or neither, by parsing it with
 * url::parse and requiring the scheme, host exactly "localhost", no user and no port; only an
 * embedded page keeps its path. Each free check builds a throwaway PageUrl. may_navigate reads
 * only the scheme of the target, so even a target that does not parse is judged by it.
 */
#include "host/core/origin.hpp"

#include "host/core/url.hpp"
#include "support/text.hpp"

namespace host {
namespace {

bool is_local_origin(const url::Parts& uri, std::string_view scheme) {
  return uri.scheme == scheme && uri.host == "localhost" && !uri.has_user && !uri.has_port;
}

// The scheme of `url` in small letters; "" when it begins with none.
std::string scheme_of(std::string_view url) {
  std::string scheme;
  for (char c : url) {
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (c == ':') return scheme;
    // The first character must be a letter, and later ones may also be digits, '+', '-' or '.':
    // "1app:x" and "ht tp:x" both give "".
    if (!alpha && (scheme.empty() || !((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))) return "";
    scheme += quibel::support::ascii_lower(c);
  }
  // Text with no colon, such as "localhost/x", has no scheme.
  return "";
}

}  // namespace

PageUrl::PageUrl(std::string_view url) {
  auto uri = url::parse(url);
  if (!uri) return;
  if (is_local_origin(*uri, kAppScheme)) {
    origin_ = Origin::App;
  } else if (is_local_origin(*uri, kEmbeddedScheme)) {
    origin_ = Origin::Embedded;
    path_ = uri->path;
  }
}

bool is_app_origin(std::string_view url) { return PageUrl(url).is_app(); }
bool is_embedded_page(std::string_view url, std::string_view path) { return PageUrl(url).is_embedded_page(path); }
bool is_embedded_origin(std::string_view url) { return PageUrl(url).is_embedded(); }
bool is_shell_origin(std::string_view url) { return PageUrl(url).is_shell(); }

bool may_navigate(std::string_view from, std::string_view to) {
  const std::string scheme = scheme_of(to);
  return (scheme != kAppScheme && scheme != kEmbeddedScheme) || is_shell_origin(from);
}

}  // namespace host
