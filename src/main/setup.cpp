#include "main/setup.hpp"

#include "auth/deep_link.hpp"
#include "boot.hpp"
#include "bundle/protocol.hpp"
#include "coding_tools/commands.hpp"
#include "host/notifications.hpp"
#include "i18n/commands.hpp"
#include "main/handlers.hpp"
#include "notifications/click.hpp"
#include "packaged/config.hpp"

namespace quibel::shell {

Result<void, std::string> setup(host::App& app, const AuthServicesProvider& auth_services) {
  // 1. The shell language: the stored setting, else the system's.
  i18n::init(app.paths().config);

  // 2. Notification clicks wait here while there is no main window; notifications themselves are
  // plain ones of the desktop's notification service.
  app.manage(std::make_shared<notifications::PendingNotificationClick>());
  const auto& identity = packaged::config().identity;
  app.manage(host::freedesktop_notifications(std::string(identity.product_name), std::string(identity.identifier)));

  // 4-6. The bundle cache, and from now on the `app` scheme serves its current version.
  auto cache = bundle::BundleCache::open(boot::cache_root(app));
  if (!cache) return err(cache.error().message);
  app.manage(std::make_shared<bundle::ProtocolState>(*cache));

  // 7-8. Sign-in attempts, and the parked link of the page.
  app.manage(std::make_shared<auth::AuthState>(app.tasks().clock()));
  app.manage(std::make_shared<auth::DeepLinkNavState>());
  if (auth_services) app.manage(std::make_shared<auth::Services>(auth_services()));

  // 10. The coding-tool launcher's rate limit and login-PATH cache.
  app.manage(std::make_shared<coding_tools::CodingToolsState>());

  // 12. The links this process was launched with; later launches hand theirs to the
  // second-instance handler, so each link is dispatched once.
  auth::dispatch_startup_urls(app, deep_link_args(app.launch_args()));
  return {};
}

}  // namespace quibel::shell
