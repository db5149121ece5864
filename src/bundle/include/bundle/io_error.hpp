// The bundle code's I/O error: a platform failure with the text shown for it. Whole files are read
// through support/small_file.hpp and answer with it too.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "support/result.hpp"
#include "support/small_file.hpp"

namespace quibel::bundle {

struct IoError {
  std::error_code code;
  std::string message;
};
IoError io_error(std::error_code code);
IoError io_error_errno();
// A failed read of the whole file at `path`, of at most `max_bytes`.
IoError io_error(const support::SmallFileError& e, const std::filesystem::path& path, std::size_t max_bytes);

// The most a file the bundle code reads whole may hold: far more than any it writes (the pointer,
// a manifest, whose pretty-printed copy of the largest fetched one stays below half of it).
inline constexpr std::size_t kMaxWholeFileBytes = std::size_t{64} << 20;

// Reads a whole file of at most `max_bytes`. Missing files give none; a folder, a file that is not
// a regular one, a larger one and any other failure are errors.
Result<std::optional<std::string>, IoError> read_file(const std::filesystem::path& path,
                                                      std::size_t max_bytes = kMaxWholeFileBytes);

}  // namespace quibel::bundle
