#include "bundle/manifest_memo.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <mutex>
#include <utility>

#include "bundle/io_error.hpp"
#include "support/small_file.hpp"
#include "support/unique_fd.hpp"

namespace quibel::bundle {
namespace {

struct Remembered {
  dev_t dev;
  ino_t ino;
  off_t size;
  // Seconds and nanoseconds apart: one count of nanoseconds overflows for a file dated after 2262.
  time_t mtime_sec;
  long mtime_nsec;
  std::shared_ptr<const Manifest> manifest;
  bool same_file(const struct stat& st) const {
    return dev == st.st_dev && ino == st.st_ino && size == st.st_size && mtime_sec == st.st_mtim.tv_sec &&
           mtime_nsec == st.st_mtim.tv_nsec;
  }
};
constexpr std::size_t kRemembered = 4;
std::mutex g_remembered_mutex;
std::deque<Remembered> g_remembered;  // the newest first

std::shared_ptr<const Manifest> remembered(const struct stat& st) {
  std::lock_guard lock(g_remembered_mutex);
  for (const Remembered& r : g_remembered)
    if (r.same_file(st)) return r.manifest;
  return nullptr;
}

ManifestError io_failure(const IoError& e) { return {ManifestError::Kind::Io, e.message}; }

}  // namespace

void remember_manifest(const struct stat& st, std::shared_ptr<const Manifest> manifest) {
  if (!S_ISREG(st.st_mode)) return;
  std::lock_guard lock(g_remembered_mutex);
  std::erase_if(g_remembered, [&](const Remembered& r) { return r.dev == st.st_dev && r.ino == st.st_ino; });
  g_remembered.push_front({st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, std::move(manifest)});
  if (g_remembered.size() > kRemembered) g_remembered.pop_back();
}

Result<std::shared_ptr<const Manifest>, ManifestError> read_cached_shared(const std::filesystem::path& dir) {
  const std::filesystem::path path = dir / kCachedManifestName;
  // Opened without waiting (a FIFO in the file's place answers at once), and looked up by what the
  // descriptor shows before anything is read.
  support::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) {
    if (errno == ENOENT) return std::shared_ptr<const Manifest>{};
    return err(io_failure(io_error_errno()));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return err(io_failure(io_error_errno()));
  if (auto known = remembered(st)) return known;
  auto bytes = support::read_small_file(fd.get(), kMaxWholeFileBytes);
  if (!bytes) return err(io_failure(io_error(bytes.error(), path, kMaxWholeFileBytes)));
  auto m = Manifest::from_slice(*bytes);
  if (!m) return err(std::move(m).error());
  auto shared = std::make_shared<const Manifest>(std::move(*m));
  remember_manifest(st, shared);
  return shared;
}

}  // namespace quibel::bundle
