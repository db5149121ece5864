// The commit of a build: the files counted in place in manifest order (those sharing a path named
// in that order), and the manifest written last, into a staging folder that holds exactly the
// manifest's files.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <unordered_set>

#include "build.hpp"
#include "bundle/manifest_memo.hpp"
#include "bundle/work_pool.hpp"
#include "support/beneath.hpp"
#include "support/fd_io.hpp"

namespace quibel::bundle::build {
namespace {

// A folder of the staging whose check is left to another thread.
struct HeldFolder {
  std::string path;
  support::UniqueFd fd;
};

// Succeeds when the folder `dir` (`rel` beneath the staging) holds only regular files that are
// entries of the manifest and folders on their paths; anything else was not written by the build.
// Folders within go to `deferred`, opened, while it holds fewer than kMaxHeldFolders.
Result<void, DownloadError> check_only_manifest_entries(int dir, const std::string& rel,
                                                        const std::filesystem::path& staging_dir,
                                                        const std::unordered_set<std::string_view>& files,
                                                        const std::unordered_set<std::string_view>& folders,
                                                        std::vector<HeldFolder>* deferred = nullptr) {
  support::UniqueFd listing(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  std::unique_ptr<DIR, int (*)(DIR*)> d(listing ? ::fdopendir(listing.get()) : nullptr, &::closedir);
  if (!d) return err(errno_failure(errno));
  (void)listing.release();
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d.get());
    if (e == nullptr && errno != 0) return err(errno_failure(errno));
    if (e == nullptr) return {};
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = rel.empty() ? std::string(name) : rel + "/" + std::string(name);
    // The listing's type where the file system gives one, else the entry's own.
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(dir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return err(errno_failure(errno));
      type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : DT_UNKNOWN;
    }
    if (type == DT_REG && files.count(path) != 0) continue;
    if (type != DT_DIR || folders.count(path) == 0)
      return err(failure(Kind::Io, "staging folder holds what the manifest does not list: " + (staging_dir / path).string()));
    auto sub = support::open_folder_beneath(dir, name);
    if (!sub) return err(errno_failure(sub.error()));
    if (deferred != nullptr && deferred->size() < kMaxHeldFolders) {
      deferred->push_back({path, std::move(*sub)});
      continue;
    }
    if (auto r = check_only_manifest_entries(sub->get(), path, staging_dir, files, folders); !r) return r;
  }
}

}  // namespace

void Commit::count_bytes() {
  for (const BundleFile& f : plan_.manifest.files) declared_bytes_ += f.size;
  for (std::size_t i = 0; i < plan_.usable; ++i) {
    const Slot::State state = plan_.slots[i].state;
    if (state != Slot::State::Pending && state != Slot::State::Failed) taken_over_bytes_ += plan_.manifest.files[i].size;
  }
}

bool Commit::call_back(const std::function<void()>& f) {
  try {
    f();
    return true;
  } catch (...) {
    progress_threw_ = std::current_exception();
    return false;
  }
}

void Commit::report_bytes() {
  if (!on_bytes_) return;
  const std::uint64_t bytes = taken_over_bytes_ + plan_.downloaded.load();
  if (bytes == reported_bytes_) return;
  reported_bytes_ = bytes;
  on_bytes_(bytes, declared_bytes_);
}

bool Commit::advance() {
  if (!call_back([this] { report_bytes(); })) return false;
  while (committed_ < plan_.usable) {
    Slot& s = plan_.slots[committed_];
    const Slot::State state = s.state.load(std::memory_order_acquire);
    if (state == Slot::State::Pending) return true;
    if (state == Slot::State::Failed) {
      failed_ = std::move(s.error);
      return false;
    }
    if (state == Slot::State::Ready) {
      if (auto c = s.file->place(s.name); !c) {
        failed_ = io_failure(c.error());
        return false;
      }
      s.file.reset();
    }
    const std::size_t done = committed_.load() + 1;
    committed_.store(done);
    if (!call_back([&] {
          if (on_progress_) on_progress_(done, plan_.manifest.files.size());
        }))
      return false;
  }
  return true;
}

Result<void, DownloadError> Commit::outcome() {
  if (!failed_ && !progress_threw_) advance();
  if (progress_threw_) std::rethrow_exception(progress_threw_);
  if (failed_) return err(std::move(*failed_));
  // Only a fault of the transfer loop itself stops it with files missing.
  if (committed_ < plan_.usable) return err(failure(Kind::Http, "transfers stopped before every file arrived"));
  if (plan_.refused) return err(std::move(*plan_.refused));
  return {};
}

Result<void, DownloadError> Commit::write_manifest(const Result<std::string, ManifestError>& text,
                                                   std::shared_ptr<const Manifest> copy) {
  if (auto only = check_staging(); !only) return only;
  if (!text) return err(failure(Kind::ManifestWrite, text.error().text()));
  auto written = [&]() -> Result<void, IoError> {
    auto file = NewFile::create(plan_.staging);
    if (!file) return err(std::move(file).error());
    if (!support::write_all(file->fd(), *text)) return err(io_error_errno());
    struct stat st {};
    const bool known = ::fstat(file->fd(), &st) == 0;
    if (auto placed = file->place(std::string(kCachedManifestName)); !placed) return placed;
    if (known) remember_manifest(st, std::move(copy));
    return {};
  }();
  if (!written)
    return err(failure(Kind::ManifestWrite, ManifestError{ManifestError::Kind::Io, written.error().message}.text()));
  return {};
}

Result<void, DownloadError> Commit::check_staging() const {
  std::unordered_set<std::string_view> files, folders;
  for (const BundleFile& f : plan_.manifest.files) {
    const std::string_view path = f.path;
    files.insert(path);
    for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1))
      folders.insert(path.substr(0, slash));
  }
  // The top folder here, the folders in it side by side on the pool.
  std::vector<HeldFolder> within;
  if (auto top = check_only_manifest_entries(plan_.staging, {}, plan_.staging_dir, files, folders, &within); !top)
    return top;
  std::vector<std::optional<DownloadError>> faults(within.size());
  parallel_for(within.size(), [&](std::size_t k) {
    auto r = check_only_manifest_entries(within[k].fd.get(), within[k].path, plan_.staging_dir, files, folders);
    if (!r) faults[k] = std::move(r).error();
  });
  for (auto& f : faults)
    if (f) return err(std::move(*f));
  return {};
}

}  // namespace quibel::bundle::build
