#include "auth/origins.hpp"

#include "support/text.hpp"
#include "packaged/build_settings.hpp"

namespace quibel::auth {

std::string api_base() { return std::string(packaged::build::kApiOrigin); }

std::string default_api_origin_for_bootstrap() { return api_base(); }

std::string workspace_web_origin_for_slug(std::string_view slug) {
  if (support::trim_white_space(slug).empty()) return {};
  return std::string(packaged::build::kWebOrigin);
}

}  // namespace quibel::auth
