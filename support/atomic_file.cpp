/*
 * POSIX helpers for durable file replacement and folder creation, reporting errno as a generic
 * error_code.
 */
#include "support/atomic_file.hpp"

#include "support/fd_io.hpp"
#include "support/unique_fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace quibel::support {
namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

}  // namespace

Result<void, std::error_code> sync_dir(const std::filesystem::path& dir) {
  support::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return err(last_error());
  if (::fsync(fd.get()) != 0) return err(last_error());
  return {};
}

Result<void, std::error_code> write_file_atomic(const std::filesystem::path& target,
                                                std::string_view bytes, mode_t mode) {
  std::filesystem::path dir = target.parent_path();
  // A bare name such as "settings.json" has an empty parent, so the current folder is used. The
  // temporary file sits beside the target so the rename stays on one filesystem: for example,
  // /x/settings.json gives /x/.settings.json.tmp.XXXXXX, whose six X characters mkostemp fills in
  // place.
  if (dir.empty()) dir = ".";
  std::string tmpl = (dir / ("." + target.filename().string() + ".tmp.XXXXXX")).string();
  support::UniqueFd fd(::mkostemp(tmpl.data(), O_CLOEXEC));
  if (fd.get() < 0) return err(last_error());

  auto fail = [&tmpl](std::error_code ec) -> Result<void, std::error_code> {
    ::unlink(tmpl.c_str());
    return err(ec);
  };
  if (::fchmod(fd.get(), mode) != 0) return fail(last_error());
  if (!write_all(fd.get(), bytes)) return fail(last_error());
  if (::fsync(fd.get()) != 0) return fail(last_error());
  // release hands the descriptor to close, so its error is seen and UniqueFd does not close it a
  // second time.
  if (::close(fd.release()) != 0) return fail(last_error());
  if (::rename(tmpl.c_str(), target.c_str()) != 0) return fail(last_error());
  // The rename survives a crash only once the folder itself is synced.
  return sync_dir(dir);
}

Result<void, std::error_code> create_dirs(const std::filesystem::path& dir, mode_t mode) {
  std::filesystem::path sofar;
  for (const auto& part : dir) {
    sofar /= part;
    // EEXIST is accepted for every part, even a file; the stat below then rejects a final
    // component that is not a folder.
    if (::mkdir(sofar.c_str(), mode) == 0 || errno == EEXIST) continue;
    return err(last_error());
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return err(last_error());
  if (!S_ISDIR(st.st_mode)) return err(std::make_error_code(std::errc::not_a_directory));
  return {};
}

}  // namespace quibel::support
