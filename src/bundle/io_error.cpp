/*
 * Turns platform error codes, errno and small-file read failures into IoError values carrying
 * their shown text, and reads a whole file up to a byte cap, where a missing file gives none.
 */
#include "bundle/io_error.hpp"

#include <cerrno>

namespace quibel::bundle {

IoError io_error(std::error_code code) { return {code, code.message()}; }
// Reads errno when called, so call it straight after the failing call, before anything else can
// change errno.
IoError io_error_errno() { return io_error({errno, std::generic_category()}); }

IoError io_error(const support::SmallFileError& e, const std::filesystem::path& path, std::size_t max_bytes) {
  using Kind = support::SmallFileError::Kind;
  switch (e.kind) {
    case Kind::system: return io_error({e.errnum, std::generic_category()});
    case Kind::not_regular:
      return {std::make_error_code(std::errc::invalid_argument), "not a regular file: " + path.string()};
    case Kind::too_large:
      return {std::make_error_code(std::errc::file_too_large),
              "larger than " + std::to_string(max_bytes) + " bytes: " + path.string()};
  }
  // Reached only for a kind outside the enumerators.
  return io_error(std::make_error_code(std::errc::io_error));
}

Result<std::optional<std::string>, IoError> read_file(const std::filesystem::path& path, std::size_t max_bytes) {
  auto bytes = support::read_small_file(path, max_bytes);
  if (bytes) return std::optional<std::string>(std::move(*bytes));
  // Only ENOENT counts as absent; a folder (not_regular), an oversized file or any other errno is
  // an error.
  if (bytes.error().kind == support::SmallFileError::Kind::system && bytes.error().errnum == ENOENT)
    return std::optional<std::string>{};
  return err(io_error(bytes.error(), path, max_bytes));
}

}  // namespace quibel::bundle
