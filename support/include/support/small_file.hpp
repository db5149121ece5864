// Reading a small file that anything may stand in for: the name may be a FIFO, a device or a link to
// one, or a file that keeps growing. The caller must neither hang nor read without bound.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "support/result.hpp"

namespace quibel::support {

struct SmallFileError {
  enum class Kind {
    system,       // open, fstat or read failed: `errnum` (ENOENT for no file, EISDIR for a folder)
    not_regular,  // a FIFO, device or socket: never read
    too_large,    // more than the limit, by its size or by what the read found
  };
  Kind kind;
  int errnum = 0;
};

// Opens without blocking (links followed), checks on the open descriptor that it is a regular file of
// at most `max_bytes`, and reads at most that much.
Result<std::string, SmallFileError> read_small_file(const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace quibel::support
