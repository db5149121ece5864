// One sync of a bundle cache against a bundle host, the way the boot makes it: lock, fetch, build,
// promote, make current, prune. The kill test runs it and kills it at random moments.
//
//   bundle_sync_child <cache root> <manifest url>
//
// As each step starts, its letter is written to descriptor 3 when that is open: F fetch, B build,
// P promote, C make current, X prune, D done. Exit status 0 on success, 1 on failure (stderr says
// why), 2 when another process holds the lock.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "bundle/cache.hpp"
#include "bundle/download.hpp"
#include "support/unique_fd.hpp"

namespace {

void step(char letter) { (void)::write(3, &letter, 1); }

int fail(const std::string& why) {
  std::fprintf(stderr, "sync failed: %s\n", why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  namespace qb = quibel::bundle;
  if (argc != 3) return fail("usage: bundle_sync_child <cache root> <manifest url>");
  const std::string url = argv[2];
  auto cache = qb::BundleCache::open(argv[1]);
  if (!cache) return fail("open: " + cache.error().message);
  quibel::support::UniqueFd lock(::open(cache->lock_path().c_str(), O_RDWR | O_CLOEXEC));
  if (!lock) return fail("lock file cannot be opened");
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) return 2;

  auto client = qb::build_client();
  auto manifest_client = qb::build_manifest_client();
  if (!client || !manifest_client) return fail("http client");
  auto current = cache->load_current();
  if (!current) return fail("load_current: " + current.error().message);

  step('F');
  auto manifest = qb::fetch_manifest(*manifest_client, url);
  if (!manifest) return fail(manifest.error().text());
  const std::string& version = manifest->version;
  if (*current && (*current)->manifest.version == version) return step('D'), 0;

  step('B');
  const auto staging = cache->staging_for(version);
  std::optional<std::filesystem::path> previous;
  if (*current) previous = (*current)->dir;
  // One lease for the build and the promotion, as a shell's build holds it.
  auto lease = qb::StagingLease::take(staging);
  if (!lease) return fail("lease: " + lease.error().message);
  if (auto built = qb::materialize_version(*client, *manifest, url, *lease, previous); !built) {
    std::error_code ignored;
    std::filesystem::remove_all(staging, ignored);
    return fail(built.error().text());
  }
  step('P');
  if (auto r = cache->promote_staged(*lease); !r) return fail("promote: " + r.error().message);
  step('C');
  if (auto r = cache->set_current(version); !r) return fail("set_current: " + r.error().message);
  step('X');
  std::optional<std::string_view> before;
  if (*current) before = (*current)->version;
  (void)cache->prune_other_versions(version, before);
  step('D');
  return 0;
}
