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
  ManifestHead head;
  std::shared_ptr<const Manifest> manifest;  // null where only the head was read
  bool same_file(const struct stat& st) const {
    return dev == st.st_dev && ino == st.st_ino && size == st.st_size && mtime_sec == st.st_mtim.tv_sec &&
           mtime_nsec == st.st_mtim.tv_nsec;
  }
};
constexpr std::size_t kRemembered = 4;
std::mutex g_remembered_mutex;
std::deque<Remembered> g_remembered;  // the newest first

// What `take` gives of the entry for the file `st` describes; empty when there is none.
template <class F>
auto remembered(const struct stat& st, const F& take) -> decltype(take(std::declval<const Remembered&>())) {
  std::lock_guard lock(g_remembered_mutex);
  for (const Remembered& r : g_remembered)
    if (r.same_file(st)) return take(r);
  return {};
}

void remember(const struct stat& st, ManifestHead head, std::shared_ptr<const Manifest> manifest) {
  if (!S_ISREG(st.st_mode)) return;
  std::lock_guard lock(g_remembered_mutex);
  std::erase_if(g_remembered, [&](const Remembered& r) { return r.dev == st.st_dev && r.ino == st.st_ino; });
  g_remembered.push_front({st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, std::move(head),
                           std::move(manifest)});
  if (g_remembered.size() > kRemembered) g_remembered.pop_back();
}

ManifestError io_failure(const IoError& e) { return {ManifestError::Kind::Io, e.message}; }

// The manifest file of `dir`, open, and what the descriptor shows; none when there is no such file.
// Opened without waiting (a FIFO in the file's place answers at once), so it can be looked up by
// what the descriptor shows before anything is read.
struct Opened {
  support::UniqueFd fd;
  struct stat st {};
};
Result<std::optional<Opened>, ManifestError> open_manifest(const std::filesystem::path& path) {
  Opened o;
  o.fd.reset(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!o.fd) {
    if (errno == ENOENT) return std::optional<Opened>{};
    return err(io_failure(io_error_errno()));
  }
  if (::fstat(o.fd.get(), &o.st) != 0) return err(io_failure(io_error_errno()));
  return std::optional<Opened>(std::move(o));
}

// Reads the open manifest file and parses it with `parse`.
template <class Parsed>
Result<Parsed, ManifestError> parse_file(const Opened& o, const std::filesystem::path& path,
                                         Result<Parsed, ManifestError> (*parse)(std::string_view)) {
  auto bytes = support::read_small_file(o.fd.get(), kMaxWholeFileBytes);
  if (!bytes) return err(io_failure(io_error(bytes.error(), path, kMaxWholeFileBytes)));
  return parse(*bytes);
}

}  // namespace

void remember_manifest(const struct stat& st, std::shared_ptr<const Manifest> manifest) {
  ManifestHead head = manifest->head();
  remember(st, std::move(head), std::move(manifest));
}

Result<std::shared_ptr<const Manifest>, ManifestError> read_cached_shared(const std::filesystem::path& dir) {
  const std::filesystem::path path = dir / kCachedManifestName;
  auto opened = open_manifest(path);
  if (!opened) return err(std::move(opened).error());
  if (!*opened) return std::shared_ptr<const Manifest>{};
  if (auto known = remembered((*opened)->st, [](const Remembered& r) { return r.manifest; })) return known;
  auto m = parse_file<Manifest>(**opened, path, &Manifest::from_slice);
  if (!m) return err(std::move(m).error());
  auto shared = std::make_shared<const Manifest>(std::move(*m));
  remember_manifest((*opened)->st, shared);
  return shared;
}

Result<std::optional<ManifestHead>, ManifestError> read_cached_head(const std::filesystem::path& dir) {
  const std::filesystem::path path = dir / kCachedManifestName;
  auto opened = open_manifest(path);
  if (!opened) return err(std::move(opened).error());
  if (!*opened) return std::optional<ManifestHead>{};
  if (auto known = remembered((*opened)->st, [](const Remembered& r) { return std::optional<ManifestHead>(r.head); }))
    return known;
  auto head = parse_file<ManifestHead>(**opened, path, &ManifestHead::from_slice);
  if (!head) return err(std::move(head).error());
  remember((*opened)->st, *head, nullptr);
  return std::optional<ManifestHead>(std::move(*head));
}

}  // namespace quibel::bundle
