#include "main/setup.hpp"

#include "auth/deep_link.hpp"
#include "auth/origins.hpp"
#include "auth/session_at_start.hpp"
#include "boot/boot.hpp"
#include "bundle/protocol.hpp"
#include "coding_tools/commands.hpp"
#include "host/log.hpp"
#include "host/core/thread_check.hpp"
#include "i18n/commands.hpp"
#include "i18n/i18n.hpp"
#include "app_menu/app_menu.hpp"
#include "main/handlers.hpp"
#include "main/main_window.hpp"
#include "notifications/click.hpp"
#include "notifications/native.hpp"
#include "packaged/config.hpp"
#include "update/shell_update.hpp"
#include "splash/splash.hpp"
#include "tray/tray.hpp"
#include "log_target.hpp"

namespace quibel::shell {
namespace {

// The session as stored at start, read once for the tray's menu and the first page.
struct SessionRead {
  auth::TokenStore tokens;
  std::shared_ptr<auth::SessionAtStart> at_start;
};

}  // namespace

void start_session_read(host::App& app, const Backends& backends) {
  QASSERT_MAIN_THREAD(app);
  if (app.state<SessionRead>()) return;
  auth::TokenStore tokens(backends.keychain(app.tasks().stopping()), app);
  auto at_start = auth::SessionAtStart::read(app.tasks(), tokens);
  app.manage(std::make_shared<SessionRead>(SessionRead{std::move(tokens), std::move(at_start)}));
}

Result<void, std::string> setup(host::App& app, const Backends& backends) {
  QASSERT_MAIN_THREAD(app);
  start_session_read(app, backends);
  const auto read = app.state<SessionRead>();
  const auth::TokenStore& tokens = read->tokens;
  const auto& at_start = read->at_start;

  // The shell language: the stored setting, else the system's.
  i18n::init(app.paths().config);

  // Notification clicks wait here while there is no main window; plain notifications of the
  // desktop's notification service are the path when the native one cannot be installed.
  app.manage(std::make_shared<notifications::PendingNotificationClick>());
  const auto& identity = packaged::config().identity;
  app.manage(backends.notifications(std::string(identity.product_name), std::string(identity.identifier)));

  // The native path, when the notification service is on the session bus.
  notifications::install_native_delegate(app, [&app, &identity, connect = backends.notification_center](
                                                  host::NotificationResponseHandler on_response) {
    return connect({std::string(identity.product_name), std::string(identity.identifier), i18n::text("tray.menu.open"),
                    app.tasks().stopping()},
                   std::move(on_response));
  });
  // The file manager that shows saved files, and the programs of the notification settings.
  app.manage(backends.file_manager);
  app.manage(std::make_shared<notifications::Programs>(backends.programs));

  // The bundle cache, and from now on the `app` scheme serves its current version. Without it
  // the shell cannot start: the splash says why, as for the boot's own failures, and nothing else
  // is set up (its Retry restarts the shell).
  auto screen = std::make_shared<splash::WebviewSplash>(app);
  auto cache = boot::open_cache(boot::cache_root(app));
  if (!cache) {
    boot::show_start_failure(*screen, cache.error());
    return {};
  }
  app.manage(std::make_shared<bundle::ProtocolState>(*cache));

  // Sign-in attempts, and the parked link of the page.
  app.manage(std::make_shared<auth::AuthState>(app.tasks().clock()));
  app.manage(std::make_shared<auth::DeepLinkNavState>());
  auto services = auth::production_services(auth::service_origins(), tokens, backends.open_uri);
  services.refresh_workspace_label = [&app] { tray::refresh_workspace_label(app); };
  app.manage(std::make_shared<auth::Services>(std::move(services)));

  // No shell update staged yet.
  app.manage(std::make_shared<update::StagedUpdateState>());

  // The coding-tool launcher's rate limit and login-PATH cache.
  app.manage(std::make_shared<coding_tools::CodingToolsState>());

  // The links this process was launched with; later launches hand theirs to the
  // second-instance handler, so each link is dispatched once.
  auth::dispatch_startup_urls(app, deep_link_args(app.launch_args()));

  // The tray, once the session is read; it reports how its install went.
  at_start->then([&app, tokens](const auth::SessionReads& reads) {
    tray::install(app, {tokens, [&app] { notifications::clear_all(app); }}, reads, [](const auto& installed) {
      if (!installed) QLOG_WARN(main_log::kTarget, "tray install failed: {}", installed.error());
    });
  });

  // The application menu; shown on the main window once that exists. Tray and menu follow
  // later language switches.
  if (auto menu = app_menu::install(app); !menu) QLOG_WARN(main_log::kTarget, "menu bar install failed: {}", menu.error());
  i18n::set_relabel_hooks({[&app] { tray::refresh_language(app); }, [&app] { return app_menu::install(app); }});

  prepare_main_window(app);
  // The boot task behind the splash window, on a worker and detached: it keeps its own copy
  // of the cache handle, and setup never waits for it.
  app.tasks().spawn([&app, cache = *cache, url = boot::manifest_url(), screen = std::move(screen), at_start] {
    boot::boot_task(app, cache, url, screen, [at_start](host::App& a, const boot::BootOutcome& outcome) {
      at_start->then([&a, outcome](const auth::SessionReads& reads) { on_boot_success(a, outcome, reads); });
    });
  });
  return {};
}

}  // namespace quibel::shell
