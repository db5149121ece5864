// Opening a path beneath an open folder so that no link leads out of it: the kernel resolves the
// whole path at once (openat2); where it is too old for that, the path is walked one segment at a
// time and any link on the way stops the walk. Errors are errno values; a link that is not let
// through is ELOOP (where the kernel resolves, a link leaving the folder may also answer EXDEV).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "support/result.hpp"
#include "support/unique_fd.hpp"

namespace quibel::support {

// Which links a walk beneath a folder lets through.
enum class Links {
  none,    // no link at all, the last segment's included
  inside,  // links that stay beneath the folder; no absolute link, none of /proc's magic links
};

// The folder at `path`; ELOOP when `path` itself is a link.
Result<UniqueFd, int> open_folder(const std::filesystem::path& path);

// The folder `rel` ("a/b"; "" is `dir` itself) beneath `dir`, through no link. With `make`, missing
// folders are made 0700 on the way.
Result<UniqueFd, int> open_folder_beneath(int dir, std::string_view rel, bool make = false);

// The entry `rel` ("a/b", no "." or ".." segment) beneath `dir`, opened with `flags` (O_CLOEXEC is
// added) and, where `flags` creates it, `mode`. Where the kernel cannot resolve beneath a folder,
// both kinds of `links` let no link through.
Result<UniqueFd, int> open_beneath(int dir, std::string_view rel, int flags, Links links = Links::none, mode_t mode = 0);

}  // namespace quibel::support
