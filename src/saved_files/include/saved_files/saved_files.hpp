// Revealing a file the page has saved: shown selected in the file manager, but only an existing
// file that the pages' file access may reach (the file-system service's run-time scope).
#pragma once

#include <string>

#include "host/file_manager.hpp"
#include "host/fs_scope.hpp"
#include "support/result.hpp"

namespace quibel::saved_files {

inline constexpr const char* kOutsideScope = "Cannot reveal a file outside the selected save location";

// The path must be absolute without a ".." component, be allowed by `scope` in its normal form
// (none: nothing is allowed) and name an existing regular file, links followed only while they
// stay beneath the scope's root it lies under; otherwise the error is kOutsideScope. Then `files` is asked to show it, without waiting for its window;
// its failure text is the error.
Result<void, std::string> cmd_reveal_saved_file(const host::FsScope* scope, host::FileManager& files,
                                                const std::string& path);

}  // namespace quibel::saved_files
