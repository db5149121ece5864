/*
 * Makes the PKCE values and keeps each attempt's state: record_pending files the verifier under
 * its state, consume hands it out once and remembers the state for replay checks, and every such
 * call first drops entries older than kFlowLifetime. Separate mutexes guard the pending and used
 * maps, the handoff, the diagnostics queue and the sign-out generation.
 */
#include "auth/pkce.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>

namespace quibel::auth {
namespace {

using Clock = std::chrono::steady_clock;

template <std::size_t N>
Result<std::string, std::string> random_base64url() {
  std::array<unsigned char, N> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
    return err(std::string("the cryptographic random source failed"));
  return base64url(bytes);
}

// Strictly greater: an entry exactly 600 seconds old still counts as live.
bool expired(Clock::time_point since, Clock::time_point now) { return now - since > kFlowLifetime; }

}  // namespace

std::string base64url(std::span<const unsigned char> bytes) {
  // EVP_EncodeBlock writes four characters per three bytes plus a terminating NUL: 32 bytes give
  // 44 characters with one "=" and end as 43, 64 bytes give 88 with two "=" and end as 86.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

std::string derive_challenge(std::string_view verifier) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest.data());
  return base64url(digest);
}

Result<PkceParams, std::string> PkceParams::generate() {
  auto verifier = random_base64url<64>();
  if (!verifier) return err(std::move(verifier).error());
  auto state = random_base64url<32>();
  if (!state) return err(std::move(state).error());
  PkceParams p;
  // The challenge hashes the verifier's Base64url characters, not its raw random bytes.
  p.challenge = derive_challenge(*verifier);
  p.verifier = std::move(*verifier);
  p.state = std::move(*state);
  return p;
}

Result<PkceParams, std::string> AuthState::record_pending() {
  auto params = PkceParams::generate();
  // Randomness is drawn before any lock is taken; when it fails nothing is recorded.
  if (!params) return params;
  evict_expired();
  std::lock_guard lock(pending_mutex_);
  pending_.insert_or_assign(params->state, PendingFlow{params->verifier, clock_.now()});
  return params;
}

void AuthState::evict_expired() {
  const auto now = clock_.now();
  {
    std::lock_guard lock(pending_mutex_);
    std::erase_if(pending_, [now](const auto& e) { return expired(e.second.created, now); });
  }
  std::lock_guard lock(consumed_mutex_);
  std::erase_if(consumed_, [now](const auto& e) { return expired(e.second, now); });
}

std::optional<std::string> AuthState::consume(const std::string& state) {
  evict_expired();
  std::lock_guard lock(pending_mutex_);
  auto it = pending_.find(state);
  if (it == pending_.end()) return std::nullopt;
  PendingFlow flow = std::move(it->second);
  // The entry is erased even when it has expired, so a late callback fails now and on any retry.
  pending_.erase(it);
  const auto now = clock_.now();
  // An expired attempt is not added to the used states, so was_recently_consumed stays false for
  // it.
  if (expired(flow.created, now)) return std::nullopt;
  {
    // Taken while pending_mutex_ is still held, in the declared lock order.
    std::lock_guard used(consumed_mutex_);
    consumed_.insert_or_assign(state, now);
  }
  return std::move(flow.verifier);
}

bool AuthState::was_recently_consumed(const std::string& state) {
  evict_expired();
  std::lock_guard lock(consumed_mutex_);
  return consumed_.count(state) != 0;
}

void AuthState::store_desktop_auth_handoff(Record handoff) {
  std::lock_guard lock(handoff_mutex_);
  handoff_ = std::move(handoff);
}

std::optional<Record> AuthState::take_desktop_auth_handoff() {
  std::lock_guard lock(handoff_mutex_);
  return std::exchange(handoff_, std::nullopt);
}

void AuthState::record_desktop_auth_debug(Record record) {
  std::lock_guard lock(debug_mutex_);
  debug_events_.push_back(std::move(record));
  if (debug_events_.size() > kMaxDebugEvents)
    debug_events_.erase(debug_events_.begin(), debug_events_.end() - static_cast<std::ptrdiff_t>(kMaxDebugEvents));
}

std::vector<Record> AuthState::take_desktop_auth_debug_events() {
  std::lock_guard lock(debug_mutex_);
  return std::exchange(debug_events_, {});
}

std::uint64_t AuthState::session_generation() const {
  std::lock_guard lock(session_mutex_);
  return generation_;
}

void AuthState::begin_sign_out() {
  std::lock_guard lock(session_mutex_);
  // Each sign-out moves the generation on, so a refresh that read the earlier value is refused its
  // writes.
  ++generation_;
}

}  // namespace quibel::auth
