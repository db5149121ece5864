/*
 * Assembles the product's Services, allowing plain http only in a development build and leaving
 * the tray relabel callback empty.
 */
#include "auth/services.hpp"
#include "packaged/build_settings.hpp"

namespace quibel::auth {

Services production_services(ServiceOrigins origins, TokenStore tokens,
                             std::function<host::VoidResult(const std::string& url)> open_url) {
  return Services{std::move(origins), std::move(tokens), !packaged::build::kDevBuild, std::move(open_url), {}};
}

}  // namespace quibel::auth
