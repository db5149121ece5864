// Reading a small file that anything may stand in for: the name may be a FIFO, a device or a link to
// one, or a file that keeps growing. The caller must neither hang nor read without bound.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/result.hpp"
#include "support/unique_fd.hpp"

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
// The same for a descriptor opened (without blocking) by the caller, read from where it stands, as
// text or, with Bytes = std::vector<std::uint8_t>, as bytes.
template <class Bytes = std::string>
Result<Bytes, SmallFileError> read_small_file(int fd, std::size_t max_bytes);
extern template Result<std::string, SmallFileError> read_small_file(int fd, std::size_t max_bytes);
extern template Result<std::vector<std::uint8_t>, SmallFileError> read_small_file(int fd, std::size_t max_bytes);

// Opens a file of the shell's own for writing, created with `mode` when missing: without blocking,
// following no link at the name, and only a regular file with this one name. `flags` adds O_APPEND
// or O_TRUNC; the file is cut only once it has passed those checks. Fails with "not a regular
// file", "it has more than one link" (writing would change another file too) or the system's text.
Result<UniqueFd, std::string> open_own_file_for_writing(const std::filesystem::path& path, int flags, mode_t mode);

}  // namespace quibel::support
