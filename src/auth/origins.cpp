/*
 * Settles the API and web origins once per process: the compiled ones, or in a development build a
 * checked loopback http origin from the environment, which then serves as both.
 */
#include "auth/origins.hpp"

#include <arpa/inet.h>

#include <cstdlib>

#include "host/http.hpp"
#include "host/log.hpp"
#include "packaged/build_settings.hpp"
#include "support/text.hpp"
#include "log_target.hpp"

namespace quibel::auth {
namespace {

bool is_port(std::string_view digits) {
  // Leading zeros are refused, so "0" and "080" fail; at most five digits keep the sum small, and
  // "65536" fails the final bound.
  if (digits.empty() || digits.size() > 5 || digits.front() == '0') return false;
  unsigned value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= 65535;
}

bool is_loopback_host(std::string_view host) {
  if (host == "localhost" || host == "[::1]") return true;
  in_addr address{};
  const std::string text(host);
  // inet_pton accepts only dotted-quad IPv4 text, so any name other than localhost is refused
  // before the loopback test.
  return inet_pton(AF_INET, text.c_str(), &address) == 1 && host::http::is_loopback_address(text);
}

}  // namespace

Result<std::string, std::string> read_dev_origin(std::string_view value) {
  constexpr std::string_view kScheme = "http://";
  if (!value.starts_with(kScheme)) return err(std::string("it does not begin with http://"));
  const std::string_view authority = value.substr(kScheme.size());
  if (authority.find_first_of("/?#@") != std::string_view::npos)
    return err(std::string("an origin has no path, query, fragment or user"));
  // For a bracketed IPv6 host the colon is sought after "]": in "[::1]:3000" the host is "[::1]"
  // and the port "3000"; with no colon the whole authority is the host, and "localhost:" fails on
  // its empty port.
  const auto port_colon = authority.starts_with('[') ? authority.find(':', authority.find(']'))
                                                     : authority.find(':');
  const std::string_view host = authority.substr(0, port_colon);
  if (!is_loopback_host(host)) return err(std::string("its host is not 127.0.0.0/8, localhost or [::1]"));
  if (port_colon != std::string_view::npos && !is_port(authority.substr(port_colon + 1)))
    return err(std::string("its port is not a number from 1 to 65535"));
  return std::string(value);
}

ServiceOrigins build_origins(const char* dev_origin) {
  ServiceOrigins compiled{std::string(packaged::build::kApiOrigin), std::string(packaged::build::kWebOrigin)};
  // A release build ignores the variable whatever it holds, and an empty value counts as unset.
  if (!packaged::build::kDevBuild || dev_origin == nullptr || *dev_origin == '\0') return compiled;
  auto origin = read_dev_origin(dev_origin);
  if (!origin) {
    QLOG_WARN(kOriginsTarget, "{} \"{}\" is refused: {}; using {}", kDevOriginVariable, dev_origin, origin.error(),
              compiled.api);
    return compiled;
  }
  return {*origin, *origin};
}

const ServiceOrigins& service_origins() {
  // A function-local static: the environment is read on the first call only, and later changes to
  // it are not seen.
  static const ServiceOrigins origins = build_origins(std::getenv(kDevOriginVariable));
  return origins;
}

std::string api_base() { return service_origins().api; }

std::string default_api_origin_for_bootstrap() { return api_base(); }

std::string workspace_web_origin_for_slug(std::string_view slug) {
  if (support::trim_white_space(slug).empty()) return {};
  return service_origins().web;
}

}  // namespace quibel::auth
