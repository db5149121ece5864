/*
 * Builds the host's app definition from the packaged configuration: identity, plugins, the two
 * page schemes, the start-up windows and the icon. A page call goes to the platform handler when
 * its name is a platform command, and otherwise to the dispatcher. The backends go both to
 * prepare, which starts the session read, and to setup.
 */
#include "main/assembly.hpp"

#include "auth/origins.hpp"
#include "bundle/protocol.hpp"
#include "host/core/origin.hpp"
#include "main/handlers.hpp"
#include "main/platform_calls.hpp"
#include "packaged/capability.hpp"
#include "packaged/config.hpp"
#include "packaged/embedded.hpp"
#include "webview_policy/webview_policy.hpp"

namespace quibel::shell {
namespace {

std::vector<std::string> strings(std::span<const std::string_view> views) {
  return {views.begin(), views.end()};
}

// Copies one packaged window description field by field; only the names differ, as centered,
// decorated and focused become center, decorations and focus.
host::WindowOptions window_options(const packaged::WindowConfig& w) {
  host::WindowOptions o;
  o.label = std::string(w.label);
  o.url = std::string(w.url);
  o.title = std::string(w.title);
  o.width = w.width;
  o.height = w.height;
  o.center = w.centered;
  o.resizable = w.resizable;
  o.decorations = w.decorated;
  o.visible = w.visible;
  o.focus = w.focused;
  return o;
}

// A development build never asks the product's release feed: it asks the dev service at the build's
// origin, over loopback http, which a release build's updater refuses.
host::Json updater_settings(const packaged::PackagedConfig& cfg) {
  const std::string pubkey(cfg.updater.pubkey);
  // Both shapes keep the configured public key. A release build uses the configured endpoint list
  // as owned strings.
  if (!cfg.dev_build) return {{"endpoints", strings(cfg.updater.endpoints)}, {"pubkey", pubkey}};
  return {{"endpoints", host::Json::array({auth::api_base() + "/desktop/latest.json"})},
          {"pubkey", pubkey},
          {"allowLoopbackHttp", true}};
}

host::SchemeResponse serve_shell_page(host::App&, const host::SchemeRequest& request) {
  // Each request gets a fresh nonce for the embedded page. When none can be made, the answer is a
  // 500 with the error text as its body.
  auto nonce = packaged::fresh_nonce();
  if (!nonce) {
    host::SchemeResponse r;
    r.status = 500;
    r.body = nonce.error();
    return r;
  }
  return packaged::serve_embedded(request.path, *nonce);
}

// The `app` scheme. Once setup registered the bundle's state, the handler keeps it, so a request
// takes no lock; requests arrive on the main thread only.
class ServeBundle {
 public:
  host::SchemeResponse operator()(host::App& app, const host::SchemeRequest& request) {
    // Until setup has registered the state, the lookup is repeated on every request and the answer
    // is bundle_not_ready.
    if (!state_) state_ = app.state<bundle::ProtocolState>();
    if (!state_) return bundle_not_ready();
    return bundle::serve(*state_, request);
  }

 private:
  std::shared_ptr<bundle::ProtocolState> state_;
};

}  // namespace

std::vector<host::Plugin> plugins() {
  const auto& cfg = packaged::config();
  return {
      {"single-instance", {}},
      webview_policy::init(),
      {"opener", {}},
      {"deep-link", {{"desktop", {{"schemes", strings(cfg.deep_link_schemes)}}}}},
      {"dialog", {}},
      {"fs", {}},
      {"notification", {}},
      {"os", {}},
      {"process", {}},
      // Every state flag but decorations, which are neither saved nor restored.
      {"window-state", {{"flags", {"size", "position", "maximized", "visible", "fullscreen"}}}},
      {"global-shortcut", {}},
      {"updater", updater_settings(cfg)},
  };
}

host::AppDefinition make_app_definition(std::shared_ptr<const ipc::Dispatcher> dispatcher, Backends backends) {
  const auto& cfg = packaged::config();
  host::AppDefinition definition;
  definition.identifier = std::string(cfg.identity.identifier);
  definition.name = std::string(cfg.identity.product_name);
  definition.version = std::string(cfg.identity.version);
  definition.plugins = plugins();
  // The dispatcher is captured by shared pointer, so it lives as long as this handler.
  definition.commands = [dispatcher](host::App& app, host::Call& call) {
    if (packaged::is_platform_command(call.command)) return platform_call(app, call);
    return dispatcher->dispatch(app, call);
  };
  definition.schemes[std::string(host::kAppScheme)] = ServeBundle{};
  definition.schemes[std::string(host::kEmbeddedScheme)] = serve_shell_page;
  // prepare takes its copy of the backends before setup moves them; swapping these two lines would
  // leave prepare with moved-from backends.
  definition.prepare = [backends](host::App& app) { start_session_read(app, backends); };
  definition.setup = [backends = std::move(backends)](host::App& app) { return setup(app, backends); };
  definition.on_run_event = on_run_event;
  definition.on_second_instance = [](host::App& app, const std::vector<std::string>& args, const std::string&) {
    on_second_instance(app, args);
  };
  for (const auto& w : cfg.windows) {
    // Only windows marked create_at_start are created with the app; the rest stay out of the
    // definition.
    if (w.create_at_start) definition.windows.push_back(window_options(w));
  }
  const auto& icon = cfg.default_window_icon;
  definition.default_icon = host::Icon{icon.width, icon.height, icon.pixels};
  return definition;
}

}  // namespace quibel::shell
