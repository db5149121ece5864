// Durable replacement of small files the shell rewrites (settings, pointers, launcher files).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>
#include <system_error>

#include "support/result.hpp"

namespace quibel::support {

// Writes `bytes` to a new uniquely named temporary file beside `target`, fsyncs it, renames it over
// `target` and fsyncs the folder. On any failure the temporary file is removed and `target` is left
// as it was. The folder must exist.
Result<void, std::error_code> write_file_atomic(const std::filesystem::path& target,
                                                std::string_view bytes, mode_t mode = 0600);

// Creates `dir` and its missing parents; folders this call creates get `mode`.
Result<void, std::error_code> create_dirs(const std::filesystem::path& dir, mode_t mode = 0700);

// fsync of a folder, so a rename inside it survives a crash.
Result<void, std::error_code> sync_dir(const std::filesystem::path& dir);

}  // namespace quibel::support
