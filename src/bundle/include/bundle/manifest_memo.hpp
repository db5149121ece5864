// The manifests last read or written, remembered for the whole process by the file they stand in:
// a version's manifest is parsed once however often a build or a switch asks for it again. Where
// only its head was asked for (the start, the `app` handler), only the head is kept.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <memory>

#include "bundle/manifest.hpp"
#include "support/result.hpp"

namespace quibel::bundle {

// The manifest stored in `dir` (read_cached), shared, and parsed only when its file changed since it
// was last read or remembered (same device, inode, size and modification time); null for no manifest.
// read_cached_head (manifest.hpp) goes through the same memo.
Result<std::shared_ptr<const Manifest>, ManifestError> read_cached_shared(const std::filesystem::path& dir);
// Records `manifest` as the content of the manifest file `st` describes (just written).
void remember_manifest(const struct stat& st, std::shared_ptr<const Manifest> manifest);

}  // namespace quibel::bundle
