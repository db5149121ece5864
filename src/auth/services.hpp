// What the sign-in and session code reaches outside itself: the keychain, the service origins, the
// browser and the HTTP settings. Tests give an in-memory keychain and loopback origins; the product
// gives the keychain store and the compiled-in https origins.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "auth/pkce.hpp"
#include "auth/token_store.hpp"
#include "host/app.hpp"

namespace quibel::auth {

// The three keychain items, one function per store operation.
struct SessionStore {
  std::function<TokenStore::Value()> get_access_token = &TokenStore::get_access_token;
  std::function<TokenStore::Done(const std::string&)> set_access_token = &TokenStore::set_access_token;
  std::function<TokenStore::Done()> clear_access_token = &TokenStore::clear_access_token;
  std::function<TokenStore::Value()> get_session_token = &TokenStore::get_session_token;
  std::function<TokenStore::Done(const std::string&)> set_session_token = &TokenStore::set_session_token;
  std::function<TokenStore::Done()> clear_session_token = &TokenStore::clear_session_token;
  std::function<TokenStore::Value()> get_workspace_slug = &TokenStore::get_workspace_slug;
  std::function<TokenStore::Done(const std::string&)> set_workspace_slug = &TokenStore::set_workspace_slug;
  std::function<TokenStore::Done()> clear_workspace_slug = &TokenStore::clear_workspace_slug;
};

struct ServiceOrigins {
  std::string api;  // the exchange and the refresh; "apiOrigin" of the page globals
  std::string web;  // the sign-in page; "workspaceOrigin" once a workspace is chosen
};

struct Services {
  SessionStore store;
  ServiceOrigins origins;
  // The product speaks https only; a development build also plain http to a loopback address.
  bool https_only = true;
  // Opens a URL in the default browser without waiting for it.
  std::function<host::VoidResult(const std::string& url)> open_url;
  // Relabels the tray's workspace line from the stored slug; none while there is no tray.
  std::function<void()> refresh_workspace_label;
};

// One sign-in operation's view of the process; shared, so a task can outlive its caller.
struct Env {
  host::App* app = nullptr;
  std::shared_ptr<AuthState> state;
  std::shared_ptr<const Services> services;
};

// The registered state and services, or nothing before setup registered both.
std::optional<Env> managed_env(host::App& app);

// The product's services: the keychain token store, `origins`, the default browser, and plain
// http to loopback only in a development build.
Services production_services(ServiceOrigins origins);

}  // namespace quibel::auth
