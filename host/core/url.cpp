/*
 * Wraps libcurl's CURLU handle. parsed() builds one from text with any scheme, part() copies a
 * component out and frees curl's string, and parse() collects the Parts. Base keeps a handle that
 * resolve duplicates before setting the reference, so the base is never changed and can resolve
 * again.
 */
#include "host/core/url.hpp"

#include <curl/curl.h>

#include <algorithm>

namespace host::url {
namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using Url = std::unique_ptr<CURLU, UrlDeleter>;

// Any scheme, and nothing guessed: a text without one is no absolute URL.
constexpr unsigned kParseFlags = CURLU_NON_SUPPORT_SCHEME;

Url parsed(std::string_view text) {
  const std::string s(text);
  Url u(curl_url());
  // A null handle from curl_url and a text curl rejects both give null.
  if (!u || curl_url_set(u.get(), CURLUPART_URL, s.c_str(), kParseFlags) != CURLUE_OK) return nullptr;
  return u;
}

std::optional<std::string> part(CURLU* u, CURLUPart which) {
  char* text = nullptr;
  // A component the URL lacks, such as a port or user, makes curl_url_get fail; parse relies on
  // this nullopt for has_user and has_port.
  if (curl_url_get(u, which, &text, 0) != CURLUE_OK) return std::nullopt;
  std::string s(text);
  curl_free(text);
  return s;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; });
  return s;
}

}  // namespace

std::optional<Parts> parse(std::string_view text) {
  Url u = parsed(text);
  if (!u) return std::nullopt;
  Parts out;
  out.scheme = lower(part(u.get(), CURLUPART_SCHEME).value_or(""));
  out.host = part(u.get(), CURLUPART_HOST).value_or("");
  // curl takes one slash or three after the scheme for two, and reads "app:/localhost/x" as
  // app://localhost; a browser gives that URL no host at all. So a host counts only after exactly two.
  const std::string_view after = text.substr(std::min(text.size(), out.scheme.size() + 1));
  const bool two_slashes = after.starts_with("//") && !after.starts_with("///");
  if (!out.host.empty() && !two_slashes) return std::nullopt;
  // "[::1]" becomes "::1".
  if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']') out.host = out.host.substr(1, out.host.size() - 2);
  out.path = part(u.get(), CURLUPART_PATH).value_or("/");
  out.has_user = part(u.get(), CURLUPART_USER).has_value();
  out.has_port = part(u.get(), CURLUPART_PORT).has_value();
  return out;
}

struct Base::Handle {
  Url url;
};

Base::Base(std::unique_ptr<Handle> handle, std::string scheme) : handle_(std::move(handle)), scheme_(std::move(scheme)) {}
Base::Base(Base&&) noexcept = default;
Base& Base::operator=(Base&&) noexcept = default;
Base::~Base() = default;

std::optional<Base> Base::parse(std::string_view text) {
  Url u = parsed(text);
  if (!u) return std::nullopt;
  std::string scheme = lower(part(u.get(), CURLUPART_SCHEME).value_or(""));
  return Base(std::make_unique<Handle>(Handle{std::move(u)}), std::move(scheme));
}

std::optional<std::string> Base::resolve(std::string_view reference) const {
  Url u(curl_url_dup(handle_->url.get()));
  const std::string ref(reference);
  // A relative reference set on the copy resolves against the base's URL, and an absolute one
  // replaces it.
  if (!u || curl_url_set(u.get(), CURLUPART_URL, ref.c_str(), kParseFlags) != CURLUE_OK) return std::nullopt;
  return part(u.get(), CURLUPART_URL);
}

}  // namespace host::url
