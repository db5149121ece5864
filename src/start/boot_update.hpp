// Staging a newer web bundle while the shell runs: built in the cache beside the current version,
// which stays current until the page asks for the switch.
#pragma once

#include <optional>
#include <stop_token>
#include <string>

#include "start/boot.hpp"
#include "bundle/cache.hpp"

namespace quibel::boot {

// The version the manifest at `manifest_url` names, once it is complete under "versions"; none when
// it is the current version or an older release than it. Takes no cache lock; blocks for the whole
// fetch and download, or until `stop` is requested: then it gives up within about a second with the
// Download error of a stopped fetch ("download failed: stopped before it finished"), and removes
// what it had built in staging.
Result<std::optional<std::string>, BootError> stage_update(const bundle::BundleCache& cache,
                                                          const std::string& manifest_url, std::stop_token stop);

}  // namespace quibel::boot
