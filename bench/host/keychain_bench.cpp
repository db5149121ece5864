// A warmed-up keychain read as TokenStore makes it (host::secret_service_keychain, the item
// "access_token" of "ai.quibel.desktop"), next to the same lookup on a libsecret session kept by
// the caller, against a real gnome-keyring daemon:
//   tests/keyring/with_keyring.sh build-release/bench/host/keychain_bench
#include <cstdio>

#include "host/keychain.hpp"
#include "host/secret/item_schema.hpp"
#include "side_by_side.hpp"

namespace {

// The item that main writes and both benchmarks read. kept_session_read builds its lookup
// attributes from the same service and account, so both benchmarks find the one item.
constexpr const char* kService = "ai.quibel.desktop";
constexpr const char* kAccount = "access_token";

using host::secret::kItemSchema;

// One keychain for the whole process, made on the first call, which is main's write. Each
// shell_read iteration therefore times a read on a keychain that is already set up, not its
// creation.
std::shared_ptr<host::Keychain>& shell_keychain() {
  static auto keychain = host::secret_service_keychain();
  return keychain;
}

void shell_read(benchmark::State& state) {
  for (auto _ : state) {
    auto read = shell_keychain()->read(kService, kAccount);
    if (!read || !*read) return state.SkipWithError("the shell's read failed");
  }
}

void kept_session_read(benchmark::State& state) {
  // Because these are static, the session and its attributes are built once, on the benchmark's
  // first run, and kept for every repetition. If no session opens, service stays null and every
  // run is skipped.
  static SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, nullptr);
  static GHashTable* attributes =
      secret_attributes_build(&kItemSchema, "service", kService, "account", kAccount, nullptr);
  if (service == nullptr) return state.SkipWithError("no Secret Service");
  for (auto _ : state) {
    // Each lookup hands back a value that is released at once, so iterations do not pile up
    // secrets.
    SecretValue* value = secret_service_lookup_sync(service, &kItemSchema, attributes, nullptr, nullptr);
    if (value == nullptr) return state.SkipWithError("the libsecret lookup failed");
    secret_value_unref(value);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Both reads fail without the item, so it is written before any benchmark is registered. A
  // failed write means no keyring daemon is reachable.
  if (!shell_keychain()->write(kService, kAccount, "bench-token-0123456789abcdef")) {
    std::fprintf(stderr, "keychain_bench: cannot write the item (run it under tests/keyring/with_keyring.sh)\n");
    return 1;
  }
  benchmark::RegisterBenchmark("keychain read: shell", shell_read)->UseRealTime()->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("keychain read: kept libsecret session", kept_session_read)
      ->UseRealTime()
      ->Unit(benchmark::kMicrosecond);
  return bench::run_side_by_side(argc, argv, {{"keychain read: shell", "keychain read: kept libsecret session"}});
}
