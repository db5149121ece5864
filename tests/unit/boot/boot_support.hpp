// Shared by the boot tests: versions placed in a cache by hand, the cache lock held the way another
// shell holds it, and log records read back.
#pragma once

#include <fcntl.h>
#include <sys/file.h>

#include <map>
#include <sstream>
#include <string>

#include "bundle/cache.hpp"
#include "bundle/download.hpp"
#include "support/unique_fd.hpp"
#include "unit/bundle/test_support.hpp"

namespace boot_test {

using Files = std::map<std::string, std::string>;

// A complete version `version` in the cache (its files and ".manifest.json").
inline void install_version(const quibel::bundle::BundleCache& cache, const std::string& version, const Files& files,
                            const std::string& released_at = "") {
  const auto dir = cache.version_dir(version);
  quibel::bundle::Manifest m;
  m.version = version;
  m.released_at = released_at;
  for (const auto& [path, bytes] : files) {
    bundle_test::spit(dir / path, bytes);
    m.files.push_back({path, *quibel::bundle::file_sha256(dir / path), bytes.size()});
  }
  if (!quibel::bundle::write_cached(dir, m)) throw std::runtime_error("cannot write the manifest of " + version);
}

// The lock on ".lock" through an open file description of its own, as a second shell holds it.
class HeldLock {
 public:
  explicit HeldLock(const quibel::bundle::BundleCache& cache) : fd_(::open(cache.lock_path().c_str(), O_RDWR | O_CLOEXEC)) {
    if (!fd_ || ::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) throw std::runtime_error("cannot take the cache lock");
  }

 private:
  quibel::support::UniqueFd fd_;
};

// A record of `target` in `log` (what the logger wrote) whose message holds `message`.
inline bool logged(const std::string& log, const std::string& target, const std::string& message) {
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(" " + target + " ") != std::string::npos && line.find(message) != std::string::npos) return true;
  }
  return false;
}

}  // namespace boot_test
