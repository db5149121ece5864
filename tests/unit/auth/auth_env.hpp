// What the sign-in tests share: an environment over the host double with the token store's keychain
// in memory (failures on demand) and a private log folder.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "auth/services.hpp"
#include "host/testing/fake_app.hpp"
#include "unit/auth/session_keychain.hpp"
#include "unit/support/temp_dir.hpp"

namespace auth_test {

// How the store words the keychain failure that SessionKeychain::fail makes by default.
inline const std::string kKeyringDown = "Couldn't access platform secure storage: no Secret Service";

// An environment over the host double: the keychain in memory, the origins given, the log folder
// in a fresh temporary folder (not yet created), the browser recorded.
struct AuthEnv {
  explicit AuthEnv(std::string api = "http://127.0.0.1:9", std::string web = "http://127.0.0.1:9")
      : app(host::AppPaths{tmp.path() / "config", tmp.path() / "data", tmp.path() / "cache", tmp.path() / "logs",
                           tmp.path() / "home"}) {
    auto s = std::make_shared<quibel::auth::Services>(quibel::auth::Services{
        quibel::auth::ServiceOrigins{std::move(api), std::move(web)}, keychain.store(), false,
        [this](const std::string& url) -> host::VoidResult {
          std::lock_guard lock(mutex);
          opened.push_back(url);
          if (!open_failure.empty()) return quibel::err(open_failure);
          return {};
        },
        [this] {
          std::lock_guard lock(mutex);
          ++relabels;
        }});
    services = s;
    state = std::make_shared<quibel::auth::AuthState>(app.manual_clock());
    env = quibel::auth::Env{&app, state, services};
  }

  std::filesystem::path log_file() const { return tmp.path() / "logs" / "desktop-auth-debug.jsonl"; }
  // The event names of the queued records, oldest first (the queue is emptied).
  std::vector<std::string> taken_events() {
    std::vector<std::string> names;
    for (const auto& r : state->take_desktop_auth_debug_events()) names.push_back(r["event"].get<std::string>());
    return names;
  }
  // Calls of the host double that emitted `event`, in order.
  std::vector<std::string> emitted(const std::string& event) const {
    std::vector<std::string> out;
    for (const auto& c : app.calls()) {
      if (c.starts_with("emit " + event + " ")) out.push_back(c.substr(6 + event.size()));
    }
    return out;
  }

  quibel::testing::TempDir tmp;
  host::testing::FakeApp app;
  quibel::testing::SessionKeychain keychain;
  std::shared_ptr<const quibel::auth::Services> services;
  std::shared_ptr<quibel::auth::AuthState> state;
  quibel::auth::Env env;
  std::mutex mutex;
  std::vector<std::string> opened;
  std::string open_failure;
  int relabels = 0;
};

inline host::WindowOptions window_at(const std::string& label, const std::string& url) {
  host::WindowOptions o;
  o.label = label;
  o.url = url;
  return o;
}

}  // namespace auth_test
