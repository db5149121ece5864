// A second shell on the same bundle cache, for the tests of two processes on one cache. Each mode
// runs one real path of the shell in a loop or once:
//
//   bundle_cache_child open <cache root> <times>                opens the cache (which sweeps)
//   bundle_cache_child switch <cache root> <times> <v1> <v2>    set_current, the two in turn
//   bundle_cache_child stage <cache root> <manifest url>        one check of the refresh loop
//   bundle_cache_child apply <data folder> <version> <go file>  the apply command once, as soon
//                                                               as <go file> exists; a refusal
//                                                               ("not staged") counts as success
//
// "ready" is written to standard output once the loop starts. Exit status 0 when every call
// succeeded, 1 otherwise (standard error says which failed and how many did).
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "bundle/cache.hpp"
#include "deadline.hpp"
#include "host/testing/fake_app.hpp"
#include "main/bundle_update.hpp"

namespace {

namespace qb = quibel::bundle;

int fail(const std::string& why) {
  std::fprintf(stderr, "%s\n", why.c_str());
  return 1;
}

void ready() {
  std::puts("ready");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return fail("usage: bundle_cache_child open|switch|stage <cache root> ...");
  const std::string mode = argv[1];
  const std::string root = argv[2];
  if (mode == "apply" && argc == 5) {
    // The shell's own cache root under the data folder; opened by the command itself.
    host::testing::FakeApp app(host::AppPaths{root + "/config", root, root + "/cache", root + "/log", root});
    ready();
    const auto deadline = std::chrono::steady_clock::now() + quibel::test::deadline();
    for (struct stat st {}; ::stat(argv[4], &st) != 0;) {
      if (std::chrono::steady_clock::now() > deadline) return fail("no go file");
      std::this_thread::yield();
    }
    auto applied = quibel::shell::cmd_apply_staged_bundle(app, argv[3]);
    if (!applied && applied.error() != std::string("bundle ") + argv[3] + " is not staged") return fail(applied.error());
    return 0;
  }
  auto cache = qb::BundleCache::open(root);
  if (!cache) return fail("open: " + cache.error().message);
  if (mode == "open") {
    ready();
    for (int i = std::atoi(argv[3]); i > 0; --i)
      if (auto c = qb::BundleCache::open(root); !c) return fail("open: " + c.error().message);
    return 0;
  }
  if (mode == "switch" && argc == 6) {
    ready();
    int failed = 0;
    std::string last;
    const int times = std::atoi(argv[3]);
    for (int i = 0; i < times; ++i)
      if (auto set = cache->set_current(argv[4 + i % 2]); !set) ++failed, last = set.error().message;
    if (failed == 0) return 0;
    return fail(std::to_string(failed) + " of " + std::to_string(times) + " set_current calls failed: " + last);
  }
  if (mode == "stage") {
    ready();
    auto staged = quibel::shell::stage_update(*cache, argv[3], {});
    if (!staged) return fail(staged.error().text());
    return 0;
  }
  return fail("unknown mode " + mode);
}
