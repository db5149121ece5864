// The product's two origins: the API origin (code exchange, token refresh) and the web origin
// (browser sign-in, the workspaces' pages). A release build has only the compiled-in ones; a
// development build may be pointed at a dev service on another loopback port with QUIBEL_DEV_ORIGIN.
#pragma once

#include <string>
#include <string_view>

#include "support/result.hpp"

namespace quibel::auth {

struct ServiceOrigins {
  std::string api;  // the exchange and the refresh; "apiOrigin" of the page globals
  std::string web;  // the sign-in page; "workspaceOrigin" once a workspace is chosen
};

inline constexpr const char* kDevOriginVariable = "QUIBEL_DEV_ORIGIN";

// The origin `value` names when it is plain http on a loopback host (127.0.0.0/8, localhost, [::1]),
// with an optional port and nothing after it; otherwise why it is refused.
Result<std::string, std::string> read_dev_origin(std::string_view value);

// The origins of this build given the value of QUIBEL_DEV_ORIGIN (null when unset): the compiled
// ones, or in a development build the accepted value for both. A refused value is logged and the
// compiled origins are used.
ServiceOrigins build_origins(const char* dev_origin);

// build_origins of this process's environment, read once at the first call.
const ServiceOrigins& service_origins();

std::string api_base();
// The same text as api_base, for the page globals.
std::string default_api_origin_for_bootstrap();
// The web origin when `slug` has text other than white space, else "". Every workspace shares the
// one web origin: the slug's text never enters the result.
std::string workspace_web_origin_for_slug(std::string_view slug);

}  // namespace quibel::auth
