// What the sign-in tests share: an in-memory keychain with failures on demand and an environment over
// the host double with a private log folder.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "auth/services.hpp"
#include "host/testing/fake_app.hpp"
#include "unit/settings/temp_dir.hpp"

namespace auth_test {

using quibel::auth::TokenStore;
using quibel::auth::TokenStoreError;

inline const std::string kKeyringDown = "Couldn't access platform secure storage: no Secret Service";

// Item names are "access_token", "session_token", "workspace_slug". The log names each call
// ("get access_token", "set session_token", "clear workspace_slug"), never a value.
class MemoryKeychain {
 public:
  std::map<std::string, std::string> items() const {
    std::lock_guard lock(mutex_);
    return items_;
  }
  void put(const std::string& item, const std::string& value) {
    std::lock_guard lock(mutex_);
    items_[item] = value;
  }
  // Makes a call ("set session_token", or "*" for every call) fail from now on.
  void fail(const std::string& call) {
    std::lock_guard lock(mutex_);
    failing_.insert(call);
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  void clear_calls() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }

  quibel::auth::SessionStore store() {
    quibel::auth::SessionStore s{
        get("access_token"), set("access_token"), clear("access_token"),
        get("session_token"), set("session_token"), clear("session_token"),
        get("workspace_slug"), set("workspace_slug"), clear("workspace_slug"),
    };
    return s;
  }

 private:
  bool failing(const std::string& call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(call);
    return failing_.count(call) != 0 || failing_.count("*") != 0;
  }
  std::function<TokenStore::Value()> get(std::string item) {
    return [this, item]() -> TokenStore::Value {
      if (failing("get " + item)) return quibel::err(TokenStoreError{kKeyringDown});
      std::lock_guard lock(mutex_);
      auto it = items_.find(item);
      return it == items_.end() ? std::optional<std::string>() : std::optional<std::string>(it->second);
    };
  }
  std::function<TokenStore::Done(const std::string&)> set(std::string item) {
    return [this, item](const std::string& value) -> TokenStore::Done {
      if (failing("set " + item)) return quibel::err(TokenStoreError{kKeyringDown});
      std::lock_guard lock(mutex_);
      items_[item] = value;
      return {};
    };
  }
  std::function<TokenStore::Done()> clear(std::string item) {
    return [this, item]() -> TokenStore::Done {
      if (failing("clear " + item)) return quibel::err(TokenStoreError{kKeyringDown});
      std::lock_guard lock(mutex_);
      items_.erase(item);
      return {};
    };
  }

  mutable std::mutex mutex_;
  std::map<std::string, std::string> items_;
  std::set<std::string> failing_;
  std::vector<std::string> calls_;
};

// An environment over the host double: the keychain in memory, the origins given, the log folder
// in a fresh temporary folder (not yet created), the browser recorded.
struct AuthEnv {
  explicit AuthEnv(std::string api = "http://127.0.0.1:9", std::string web = "http://127.0.0.1:9")
      : app(host::AppPaths{tmp.path() / "config", tmp.path() / "data", tmp.path() / "cache", tmp.path() / "logs",
                           tmp.path() / "home"}) {
    auto s = std::make_shared<quibel::auth::Services>(quibel::auth::Services{
        keychain.store(), quibel::auth::ServiceOrigins{std::move(api), std::move(web)}, false,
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
  MemoryKeychain keychain;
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
