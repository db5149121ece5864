// Kept apart from the rest of the module: only the executable uses the keychain store.
#include "auth/services.hpp"
#include "host/opener.hpp"
#include "packaged/build_settings.hpp"

namespace quibel::auth {

Services production_services(ServiceOrigins origins) {
  Services services;
  services.origins = std::move(origins);
  services.https_only = !packaged::build::kDevBuild;
  services.open_url = host::open_uri;
  return services;
}

}  // namespace quibel::auth
