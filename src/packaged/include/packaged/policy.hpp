// The two content-security policies. They are composed at compile time from the deployment hosts, so
// the configuration holds plain constant text and a release build carries no development source.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

namespace quibel::packaged {

enum class PolicyKind { packaged, development };

// A "domain" stands for its subdomains, a "host" for itself; all are reached over HTTPS.
struct PolicyHosts {
  std::string_view product_domain;
  std::string_view object_storage_domain;
  std::string_view cdn_domain;
  std::string_view gif_api_host;
  std::string_view package_cdn_host;
  std::string_view cloud_storage_host;
  std::string_view model_catalogue_host;
  std::string_view font_files_host;
  std::string_view font_styles_host;
};

namespace detail {

// One source of a directive, written as two pieces (a scheme prefix and a host); an empty source is
// left out, so development-only sources vanish from the packaged policy.
struct Source {
  std::string_view prefix;
  std::string_view host = {};
};

}  // namespace detail

// The policy string: directives in a fixed order separated by "; ", sources separated by a space.
constexpr std::string build_policy(const PolicyHosts& h, PolicyKind kind) {
  using detail::Source;
  const bool dev = kind == PolicyKind::development;
  auto when_dev = [dev](std::string_view source) { return Source{dev ? source : std::string_view()}; };
  auto https = [](std::string_view host) { return Source{"https://", host}; };
  auto https_sub = [](std::string_view domain) { return Source{"https://*.", domain}; };
  const Source self{"'self'"};
  const Source app{"app://localhost"};
  const Source localhost = when_dev("http://localhost:*");
  const Source local_ws = when_dev("ws://localhost:*");
  const Source loopback = when_dev("http://127.0.0.1:*");
  const Source loopback_ws = when_dev("ws://127.0.0.1:*");
  const Source product = https_sub(h.product_domain);
  const Source storage = https_sub(h.object_storage_domain);
  const Source cdn = https_sub(h.cdn_domain);

  std::string out;
  auto directive = [&out](std::string_view name, std::initializer_list<Source> sources) {
    if (!out.empty()) out += "; ";
    out += name;
    for (const Source& source : sources) {
      if (source.prefix.empty()) continue;
      out += ' ';
      out += source.prefix;
      out += source.host;
    }
  };
  directive("default-src", {self, app, localhost, local_ws, loopback, loopback_ws});
  directive("object-src", {{"'none'"}});
  directive("connect-src", {self, app, product, {"wss://*.", h.product_domain}, storage, cdn, https(h.gif_api_host),
                            https(h.package_cdn_host), https(h.cloud_storage_host), https(h.model_catalogue_host),
                            localhost, local_ws, loopback, loopback_ws});
  directive("img-src", {self, app, {"https:"}, when_dev("http:"), {"data:"}, {"blob:"}});
  directive("media-src", {self, app, {"blob:"}, product, storage, cdn});
  directive("font-src", {self, app, https(h.font_files_host), {"data:"}, localhost});
  directive("style-src", {self, app, {"'unsafe-inline'"}, https(h.font_styles_host), localhost});
  directive("script-src",
            {self, app, localhost, {"'wasm-unsafe-eval'"}, when_dev("'unsafe-eval'"), https(h.package_cdn_host)});
  directive("worker-src", {self, app, {"blob:"}, localhost});
  directive("frame-src", {self, app, {"blob:"}, product, storage, cdn, localhost});
  return out;
}

// Turns the text of a constant expression yielding std::string into a static character array.
template <auto MakeText>
consteval auto constant_text() {
  constexpr std::size_t size = MakeText().size();
  std::array<char, size> chars{};
  const std::string text = MakeText();
  std::copy(text.begin(), text.end(), chars.begin());
  return chars;
}

// Adds `source` at the end of `directive` in `policy`, or appends the directive when it is missing.
std::string extend_policy(std::string_view policy, std::string_view directive, std::string_view source);

}  // namespace quibel::packaged
