// What the shell remembers between starting a browser sign-in and receiving its callback: the PKCE
// values of each attempt, the attempts still waiting, the states already used (replay protection),
// the handoff record for the page and the queue of diagnostics records. In memory only.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "auth/record.hpp"
#include "host/tasks.hpp"
#include "support/result.hpp"

namespace quibel::auth {

// URL-safe Base64 without padding.
std::string base64url(std::span<const unsigned char> bytes);
// The S256 challenge of a verifier: base64url(SHA-256(verifier's characters)).
std::string derive_challenge(std::string_view verifier);

struct PkceParams {
  std::string verifier;   // 64 random bytes, 86 characters
  std::string challenge;  // 43 characters
  std::string state;      // 32 random bytes, 43 characters

  // Fails only when the cryptographic random source does; there is no weaker fallback.
  static Result<PkceParams, std::string> generate();
};

struct PendingFlow {
  std::string verifier;
  std::chrono::steady_clock::time_point created;
};

// Older than this (strictly) is expired, for pending attempts and used states alike.
inline constexpr std::chrono::seconds kFlowLifetime{600};
inline constexpr std::size_t kMaxDebugEvents = 200;

class AuthState {
 public:
  // `clock` (its monotonic reading) outlives the state.
  explicit AuthState(const host::Clock& clock) : clock_(clock) {}

  Result<PkceParams, std::string> record_pending();
  // The verifier of the attempt with this state, once: the state is used up by the call.
  std::optional<std::string> consume(const std::string& state);
  bool was_recently_consumed(const std::string& state);
  void evict_expired();

  void store_desktop_auth_handoff(Record handoff);
  std::optional<Record> take_desktop_auth_handoff();

  void record_desktop_auth_debug(Record record);
  std::vector<Record> take_desktop_auth_debug_events();

  // Signing out against a refresh in flight: the refresh writes its tokens only if no sign-out began
  // after it read the session, so a sign-out is never undone.
  std::uint64_t session_generation() const;
  void begin_sign_out();
  // Runs `writes` unless a sign-out began since `generation`; answers whether it ran. A sign-out that
  // begins meanwhile waits for the writes, and its clearing comes after them.
  template <class F>
  bool write_session_if_current(std::uint64_t generation, F&& writes) {
    std::lock_guard lock(session_mutex_);
    if (generation != generation_) return false;
    writes();
    return true;
  }

 private:
  const host::Clock& clock_;
  // Lock order: pending_mutex_ before consumed_mutex_ (consume takes both).
  std::mutex pending_mutex_;
  std::map<std::string, PendingFlow> pending_;
  std::mutex consumed_mutex_;
  std::map<std::string, std::chrono::steady_clock::time_point> consumed_;
  std::mutex handoff_mutex_;
  std::optional<Record> handoff_;
  std::mutex debug_mutex_;
  std::vector<Record> debug_events_;
  mutable std::mutex session_mutex_;
  std::uint64_t generation_ = 0;
};

}  // namespace quibel::auth
