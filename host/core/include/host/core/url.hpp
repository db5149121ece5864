// Absolute URLs as the platform's URL parser (libcurl's) reads them. This is the parser of the host
// layer and of what the shell fetches: the checks of the URLs the webview reports (whether a page is
// one of the shell's own origins, host/core/origin.hpp, for the bridge, the `app` scheme and the windows),
// the HTTP client's check of a request URL, read as the transfer reads it, and the bundle's download
// URLs resolved against their base. Any scheme parses; what a caller accepts is its own decision.
//
// The shell's deep links, and the URLs it builds, scrubs and serialises back, go through the other
// parser, quibel::auth::parse_url (auth/url.hpp), which follows the WHATWG URL Standard to the
// letter. They stay two: libcurl reads some URLs otherwise than the Standard (one slash or three
// after the scheme count as two, it knows no opaque origin and serialises by its own rules), and the
// host layer cannot use code above it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace host::url {

struct Parts {
  std::string scheme;  // in small letters
  std::string host;    // as written; an IPv6 address without its brackets; "" when there is none
  std::string path;    // "/" when the URL gives none
  bool has_user = false;
  bool has_port = false;
};

// None when `text` is no absolute URL, and when it names a host without exactly "//" before it.
std::optional<Parts> parse(std::string_view text);

// A parsed absolute URL against which references resolve by the standard rules (RFC 3986: the
// base's last path segment is replaced, dot segments removed, the reference's spaces and bytes
// beyond ASCII percent-encoded).
class Base {
 public:
  static std::optional<Base> parse(std::string_view text);
  Base(Base&&) noexcept;
  Base& operator=(Base&&) noexcept;
  ~Base();

  const std::string& scheme() const { return scheme_; }  // in small letters
  // The resolved URL, serialised; none when the reference does not resolve.
  std::optional<std::string> resolve(std::string_view reference) const;

 private:
  struct Handle;
  Base(std::unique_ptr<Handle> handle, std::string scheme);
  std::unique_ptr<Handle> handle_;
  std::string scheme_;
};

}  // namespace host::url
