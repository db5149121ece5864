// The product's two origins, fixed at build time: the API origin (code exchange, token refresh) and
// the web origin (browser sign-in, the workspaces' pages). No setting or environment changes them.
#pragma once

#include <string>
#include <string_view>

namespace quibel::auth {

std::string api_base();
// The same text as api_base, for the page globals.
std::string default_api_origin_for_bootstrap();
// The web origin when `slug` has text other than white space, else "". Every workspace shares the
// one web origin: the slug's text never enters the result.
std::string workspace_web_origin_for_slug(std::string_view slug);

}  // namespace quibel::auth
