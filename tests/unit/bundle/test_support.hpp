// Small helpers shared by the bundle tests: the shared temporary folder, whole-file reads and
// writes, and the build's steps each with a staging lease of its own.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "bundle/cache.hpp"
#include "bundle/download.hpp"
#include "unit/support/temp_dir.hpp"

namespace bundle_test {

using quibel::testing::TempDir;

inline std::string slurp(const std::filesystem::path& p) { return quibel::testing::read_bytes(p); }

// Writes the file, making its folders first.
inline void spit(const std::filesystem::path& p, const std::string& bytes) {
  std::filesystem::create_directories(p.parent_path());
  quibel::testing::write_bytes(p, bytes);
}

// materialize_version into `staging_dir`, whose lease is held for the build alone.
inline quibel::Result<void, quibel::bundle::DownloadError> build_into(
    host::http::Client& client, const quibel::bundle::Manifest& manifest, std::string_view manifest_url,
    const std::filesystem::path& staging_dir, const std::optional<std::filesystem::path>& previous_dir,
    const quibel::bundle::Progress& on_progress = {},
    const quibel::bundle::SizeLimits& limits = quibel::bundle::default_size_limits()) {
  auto lease = quibel::bundle::StagingLease::take(staging_dir);
  if (!lease) return quibel::err(quibel::bundle::DownloadError{quibel::bundle::DownloadError::Kind::Io,
                                                                 lease.error().message, {}, {}, {}});
  return quibel::bundle::materialize_version(client, manifest, manifest_url, *lease, previous_dir, on_progress, limits);
}

// Promotes what stands in the staging folder of `version`, taking its lease first.
inline quibel::Result<void, quibel::bundle::IoError> promote(const quibel::bundle::BundleCache& cache,
                                                             std::string_view version) {
  auto lease = quibel::bundle::StagingLease::take(cache.staging_for(version));
  if (!lease) return quibel::err(std::move(lease).error());
  return cache.promote_staged(*lease);
}

}  // namespace bundle_test
