// Folder work that never follows a link: a path is opened (and made) one segment at a time beneath
// an open folder, so a link planted anywhere on the way stops the walk instead of leading out of the
// cache. Errors are errno values; a link on the way is ELOOP.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "support/result.hpp"
#include "support/unique_fd.hpp"

namespace quibel::bundle {

// The folder at `path`; ELOOP when `path` itself is a link.
Result<support::UniqueFd, int> open_folder(const std::filesystem::path& path);

// The folder `rel` ("a/b"; "" is `dir` itself) beneath `dir`. With `make`, missing folders are made
// 0700 on the way.
Result<support::UniqueFd, int> open_folder_beneath(int dir, std::string_view rel, bool make = false);

// The entry `rel` beneath `dir`, opened with `flags` (O_NOFOLLOW and O_CLOEXEC are added).
Result<support::UniqueFd, int> open_beneath(int dir, std::string_view rel, int flags);

// `prefix` followed by eight random hexadecimal characters.
std::string random_name(std::string_view prefix);

}  // namespace quibel::bundle
