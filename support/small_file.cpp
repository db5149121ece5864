#include "support/small_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace quibel::support {

Result<std::string, SmallFileError> read_small_file(const std::filesystem::path& path, std::size_t max_bytes) {
  // Checked on the descriptor itself, so nothing can be swapped between the check and the read.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) return err(SmallFileError{SmallFileError::Kind::system, errno});
  return read_small_file(fd.get(), max_bytes);
}

template <class Bytes>
Result<Bytes, SmallFileError> read_small_file(int fd, std::size_t max_bytes) {
  using Kind = SmallFileError::Kind;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return err(SmallFileError{Kind::system, errno});
  if (S_ISDIR(st.st_mode)) return err(SmallFileError{Kind::system, EISDIR});
  if (!S_ISREG(st.st_mode)) return err(SmallFileError{Kind::not_regular});
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return err(SmallFileError{Kind::too_large});
  // Room for the size fstat saw and one byte more, which tells a file that grew after the check; it
  // grows, up to one byte past the limit, only for a file that keeps growing.
  Bytes bytes(static_cast<std::size_t>(st.st_size) + 1, typename Bytes::value_type{});
  std::size_t got = 0;
  for (;;) {
    if (got == bytes.size()) {
      if (got > max_bytes) break;
      bytes.resize(std::min(max_bytes + 1, 2 * bytes.size()));
    }
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return err(SmallFileError{Kind::system, errno});
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > max_bytes) return err(SmallFileError{Kind::too_large});
  bytes.resize(got);
  return bytes;
}

template Result<std::string, SmallFileError> read_small_file(int fd, std::size_t max_bytes);
template Result<std::vector<std::uint8_t>, SmallFileError> read_small_file(int fd, std::size_t max_bytes);

Result<UniqueFd, std::string> open_own_file_for_writing(const std::filesystem::path& path, int flags, mode_t mode) {
  const std::string not_regular = "not a regular file";
  const bool cut = (flags & O_TRUNC) != 0;
  UniqueFd fd(::open(path.c_str(), (flags & ~O_TRUNC) | O_WRONLY | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                     mode));
  // A FIFO nobody reads answers ENXIO to a writer that does not wait.
  if (!fd) return err(errno == ENXIO ? not_regular : std::string(std::strerror(errno)));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return err(std::string(std::strerror(errno)));
  if (!S_ISREG(st.st_mode)) return err(S_ISDIR(st.st_mode) ? std::string(std::strerror(EISDIR)) : not_regular);
  if (st.st_nlink != 1) return err(std::string("it has more than one link"));
  if (cut && ::ftruncate(fd.get(), 0) != 0) return err(std::string(std::strerror(errno)));
  return fd;
}

}  // namespace quibel::support
