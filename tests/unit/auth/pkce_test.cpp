/*
 * Tests the PKCE values and the AuthState that keeps pending sign-in attempts. derive_challenge
 * and base64url are pinned to fixed vectors. PkceParams::generate is checked for lengths,
 * alphabet, a matching challenge and distinct values. AuthState runs on a ManualClock, so expiry
 * moves only by explicit sleeps. record_pending stores an attempt, consume hands back its verifier
 * at most once, and was_recently_consumed remembers used states for a bounded time. The
 * debug-event queue and the single hand-off slot are tested last.
 */
#include "auth/pkce.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "host/testing/fake_app.hpp"

namespace {

using namespace std::chrono_literals;
using quibel::auth::AuthState;
using quibel::auth::PkceParams;

// The allowed characters are the unpadded base64url alphabet: letters, digits, '-' and '_'. The
// cast keeps isalnum defined for bytes above 127.
bool url_safe(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'; });
}

TEST(Pkce, ChallengeIsTheS256TransformOfRfc7636) {
  EXPECT_EQ(quibel::auth::derive_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  // The byte 0xfb has 111110 as its top six bits, which is 62, written '-' in base64url. Each
  // prefix length shows no '=' padding is added: 1 byte gives 2 characters, 2 give 3, 3 give 4.
  const unsigned char bytes[] = {0xfb, 0xff, 0x00};
  EXPECT_EQ(quibel::auth::base64url(std::span(bytes, 0)), "");
  EXPECT_EQ(quibel::auth::base64url(std::span(bytes, 1)), "-w");
  EXPECT_EQ(quibel::auth::base64url(std::span(bytes, 2)), "-_8");
  EXPECT_EQ(quibel::auth::base64url(std::span(bytes, 3)), "-_8A");
}

TEST(Pkce, GeneratedValuesHaveTheirLengthsAlphabetAndChallenge) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto p = PkceParams::generate();
    ASSERT_TRUE(p);
    // 86 characters is the unpadded base64url length of 64 bytes (512 bits / 6, rounded up). 43 is
    // the length of 32 bytes (256 / 6, rounded up), the size of a SHA-256 digest.
    EXPECT_EQ(p->verifier.size(), 86u);
    EXPECT_EQ(p->challenge.size(), 43u);
    EXPECT_EQ(p->state.size(), 43u);
    for (const auto* s : {&p->verifier, &p->challenge, &p->state}) EXPECT_TRUE(url_safe(*s)) << *s;
    EXPECT_EQ(p->challenge, quibel::auth::derive_challenge(p->verifier));
    seen.insert(p->state);
    seen.insert(p->verifier);
  }
  // 50 rounds each add one state and one verifier, so 100 entries remain only if no value repeats,
  // within a round or across rounds.
  EXPECT_EQ(seen.size(), 100u);
}

TEST(AuthState, AttemptsAndUsedStatesExpireStrictlyAfter600Seconds) {
  struct Case {
    std::chrono::nanoseconds age;
    bool yields;
  } cases[] = {{0s, true}, {600s, true}, {600s + 1ns, false}, {601s, false}};
  for (const auto& c : cases) {
    host::testing::ManualClock clock;
    AuthState state(clock);
    auto p = state.record_pending();
    ASSERT_TRUE(p);
    (void)clock.sleep_for(c.age, {});
    EXPECT_EQ(state.consume(p->state).has_value(), c.yields) << c.age.count();
    // The state is used up either way; a consumed one stays known for 600 s after its use.
    EXPECT_FALSE(state.consume(p->state));
    // An expired attempt is dropped without counting as consumed, so the recent-use record follows
    // whether the first consume yielded.
    EXPECT_EQ(state.was_recently_consumed(p->state), c.yields);
    if (c.yields) {
      (void)clock.sleep_for(600s, {});
      EXPECT_TRUE(state.was_recently_consumed(p->state));
      (void)clock.sleep_for(1ns, {});
      EXPECT_FALSE(state.was_recently_consumed(p->state));
    }
  }
}

TEST(AuthState, EachAttemptIsConsumedByItsOwnStateOnce) {
  host::testing::ManualClock clock;
  AuthState state(clock);
  auto a = state.record_pending();
  auto b = state.record_pending();
  ASSERT_TRUE(a && b);
  // A state never recorded neither yields a verifier nor counts as recently consumed.
  EXPECT_FALSE(state.consume("never-recorded"));
  EXPECT_FALSE(state.was_recently_consumed("never-recorded"));
  // Consuming in reverse order shows each state maps to its own verifier, not to whichever attempt
  // is newest.
  EXPECT_EQ(state.consume(b->state), b->verifier);
  EXPECT_EQ(state.consume(a->state), a->verifier);
  EXPECT_FALSE(state.consume(a->state));
}

TEST(AuthState, ConcurrentConsumesOfOneStateHaveExactlyOneWinner) {
  host::testing::ManualClock clock;
  AuthState state(clock);
  for (int round = 0; round < 50; ++round) {
    auto p = state.record_pending();
    ASSERT_TRUE(p);
    std::atomic<int> winners{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      // All eight threads spin until go is set, so their consumes overlap. A consume counts toward
      // winners only if it returns the right verifier, so exactly one must both succeed and be
      // correct.
      threads.emplace_back([&] {
        while (!go) std::this_thread::yield();
        if (auto v = state.consume(p->state)) winners += *v == p->verifier;
      });
    }
    go = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(winners, 1);
  }
}

TEST(AuthState, QueueKeepsTheNewest200AndSlotsEmptyOnTake) {
  host::testing::ManualClock clock;
  AuthState state(clock);
  // 201 events go into a queue of 200, so the oldest (n=0) is dropped and n=1 to n=200 remain in
  // insertion order.
  for (int i = 0; i < 201; ++i) state.record_desktop_auth_debug({{"n", i}});
  auto taken = state.take_desktop_auth_debug_events();
  ASSERT_EQ(taken.size(), 200u);
  EXPECT_EQ(taken.front()["n"], 1);
  EXPECT_EQ(taken.back()["n"], 200);
  // Taking empties the queue.
  EXPECT_TRUE(state.take_desktop_auth_debug_events().empty());

  EXPECT_FALSE(state.take_desktop_auth_handoff());
  // The hand-off is a single slot: a second store replaces the first, and take returns it only
  // once.
  state.store_desktop_auth_handoff({{"n", 1}});
  state.store_desktop_auth_handoff({{"n", 2}});
  EXPECT_EQ(state.take_desktop_auth_handoff(), quibel::auth::Record({{"n", 2}}));
  EXPECT_FALSE(state.take_desktop_auth_handoff());
}

}  // namespace
