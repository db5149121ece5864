// Building a version of the web bundle into the cache: filled in its staging folder, then moved
// under "versions". Making it current is the caller's step.
#pragma once

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string_view>
#include <variant>

#include "bundle/cache.hpp"
#include "bundle/download.hpp"
#include "bundle/manifest.hpp"
#include "host/http.hpp"
#include "support/result.hpp"

namespace quibel::bundle {

// Why a version was not staged: its build failed (its staging folder held by another build
// included), or its promotion did.
using StageError = std::variant<DownloadError, IoError>;

// Builds the fetched manifest's version (materialize_version, its file list read only now) and
// promotes it, holding its staging folder's lease from the start of the build to the end of the
// promotion. On failure the staging folder is
// removed, unless another build holds it. Blocks for the whole download; a stop ends it within about
// a second with the build's Stopped error.
Result<void, StageError> stage_version(const BundleCache& cache, host::http::Client& client,
                                       const FetchedManifest& fetched,
                                       std::string_view manifest_url,
                                       const std::optional<std::filesystem::path>& previous_dir,
                                       const Progress& on_progress = {}, const ByteProgress& on_bytes = {},
                                       std::stop_token stop = {});

}  // namespace quibel::bundle
