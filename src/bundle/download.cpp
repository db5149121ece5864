#include "bundle/download.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "bundle/beneath.hpp"
#include "bundle/cache.hpp"
#include "bundle/digest.hpp"
#include "bundle/new_file.hpp"
#include "bundle/verified.hpp"
#include "bundle/work_pool.hpp"
#include "host/log.hpp"
#include "support/atomic_file.hpp"
#include "support/fd_io.hpp"
#include "support/text.hpp"
#include "support/unique_fd.hpp"

#if !defined(QUIBEL_VERSION) || !defined(QUIBEL_BUNDLE_MAX_FILE_BYTES) || !defined(QUIBEL_BUNDLE_MAX_VERSION_BYTES)
#error "QUIBEL_VERSION and the bundle size limits must be defined by the build"
#endif

namespace quibel::bundle {
namespace {

namespace fs = std::filesystem;
using Kind = DownloadError::Kind;

constexpr const char* kLog = "quibel_desktop_lib::bundle::download";
// The transfer loops only move bytes; the file work is the pool's. One loop keeps up with eight
// transfers at loopback speed then, so no thread is made for a build.
constexpr std::size_t kTransferLoops = 4;
// A transfer hands its bytes to the pool in blocks of this size, and at its end.
constexpr std::size_t kBlock = 1 << 20;
// Bytes handed on and not yet written, all transfers together; past it the transfers wait.
constexpr std::uint64_t kMaxQueued = 64u << 20;
// Pool tasks writing downloads at once; another joins only while the bytes waiting exceed a
// block per writer. A few writers keep up with many small files, where more only contend for the
// cores and the folders' locks with the transfers; big files bring in more.
constexpr std::size_t kMinWriters = 2;
// Blocks kept for reuse: their pages are in place, so a big file costs no page faults.
constexpr std::size_t kMaxSpareBlocks = 80;
// Folders of the staging held open during a build; deeper trees open theirs as needed.
constexpr std::size_t kMaxHeldFolders = 256;

DownloadError failure(Kind kind, std::string detail) { return {kind, std::move(detail), {}, {}, {}}; }
DownloadError io_failure(const IoError& e) { return failure(Kind::Io, e.message); }
IoError io_errno(int e) { return io_error({e, std::generic_category()}); }
// The file system's own error as the build's Io error.
DownloadError errno_failure(int e) { return io_failure(io_errno(e)); }

std::string status_error(long status, std::string_view url) {
  return "HTTP status " + std::to_string(status) + " for url (" + std::string(url) + ")";
}

bool is_control(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7F;
}

// The refusals of safe_join; the joined path is built only where it is needed.
bool is_safe_path(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.front() == '\\') return false;
  if (path.find('\\') != std::string_view::npos || path.find("..") != std::string_view::npos) return false;
  if (std::any_of(path.begin(), path.end(), is_control)) return false;
  if (path.size() > 1 && path[1] == ':') return false;
  // A first segment with ":" reads as a URL scheme ("file:/etc/passwd").
  if (path.substr(0, path.find('/')).find(':') != std::string_view::npos) return false;
  for (std::size_t start = 0;;) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view seg = path.substr(start, end - start);
    if (seg.empty() || seg == ".") return false;
    if (end == path.size()) return true;
    start = end + 1;
  }
}

// A value computed on the pool while the build goes on; waited for on every way out, since the
// task uses what the build owns.
template <class T>
class OnPool {
 public:
  template <class F>
  explicit OnPool(F f) {
    auto task = std::make_shared<std::packaged_task<T()>>(std::move(f));
    result_ = task->get_future();
    post_file_work([task] { (*task)(); });
  }
  ~OnPool() {
    if (result_.valid()) result_.wait();
  }
  OnPool(const OnPool&) = delete;
  OnPool& operator=(const OnPool&) = delete;
  T get() { return result_.get(); }

 private:
  std::future<T> result_;
};

// The bytes of one download on their way from its transfer to its file. The transfer fills
// `filling` and hands it on; the pool writes what was handed on, in order, one task at a time.
struct Incoming {
  Sha256 sha;
  std::string filling;             // the transfer's thread only
  std::atomic<bool> abort{false};  // the file cannot be written: the transfer stops
  std::optional<DownloadError> refusal;  // set by the transfer before it ends
  std::mutex mutex;                // guards what follows
  std::deque<std::string> blocks;
  bool scheduled = false;          // a pool task writes them
  std::optional<Result<long, host::http::Error>> ended;
};

// One manifest entry on its way into staging. `state` is written by the thread that handles the
// entry and read by the one that commits; what it says is set before it.
struct Slot {
  enum class State { Pending, Ready, Placed, Failed };
  std::atomic<State> state{State::Pending};
  bool shared_path = false;     // another entry has this path: names are given in manifest order
  std::size_t folder = 0;       // index into the build's folders
  std::size_t rank_in_folder = 0;
  std::string name;             // the entry's file name in its folder
  std::optional<NewFile> file;  // being written, or (Ready) checked and not yet under its name
  std::optional<DownloadError> error;
  std::string url;
  std::unique_ptr<Incoming> incoming;  // downloads only

  void fail(DownloadError e) {
    file.reset();
    error = std::move(e);
    state.store(State::Failed, std::memory_order_release);
  }
  // The checked file takes its name now, unless another entry shares it.
  void settle() {
    if (shared_path) {
      if (auto p = file->park(); !p) return fail(io_failure(p.error()));
      return state.store(State::Ready, std::memory_order_release);
    }
    if (auto c = file->place(name); !c) return fail(io_failure(c.error()));
    file.reset();
    state.store(State::Placed, std::memory_order_release);
  }
};

// A folder of the staging ("" at its top) with the entries under it.
struct Folder {
  std::string_view path;
  support::UniqueFd fd;  // held while few enough folders; else opened when needed
  std::optional<DownloadError> error;
};

// A previous version's copy beneath its folder, opened without following a link and without
// waiting (a FIFO answers at once); none unless it is a regular file. `st` describes it.
std::optional<support::UniqueFd> open_old_copy(int previous, std::string_view path, struct stat& st) {
  auto fd = open_beneath(previous, path, O_RDONLY | O_NONBLOCK);
  if (!fd || ::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return std::move(*fd);
}

// A folder of the staging whose check is left to another thread.
struct HeldFolder {
  std::string path;
  support::UniqueFd fd;
};

// Succeeds when the folder `dir` (`rel` beneath the staging) holds only regular files that are
// entries of the manifest and folders on their paths; anything else was not written by the build.
// Folders within go to `deferred`, opened, while it holds fewer than kMaxHeldFolders.
Result<void, DownloadError> check_only_manifest_entries(int dir, const std::string& rel, const fs::path& staging_dir,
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
    auto sub = open_folder_beneath(dir, name);
    if (!sub) return err(errno_failure(sub.error()));
    if (deferred != nullptr && deferred->size() < kMaxHeldFolders) {
      deferred->push_back({path, std::move(*sub)});
      continue;
    }
    if (auto r = check_only_manifest_entries(sub->get(), path, staging_dir, files, folders); !r) return r;
  }
}

// The held staging folder emptied, whatever stood in it (links included, which are removed, never
// followed), made 0700 and opened.
Result<support::UniqueFd, DownloadError> fresh_staging(const fs::path& staging_dir, const StagingLease& lease) {
  std::error_code ec;
  std::vector<fs::path> entries;  // listed whole before any is removed
  for (fs::directory_iterator it(staging_dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
  if (ec) return err(io_failure(io_error(ec)));
  for (const fs::path& e : entries)
    if (fs::remove_all(e, ec); ec) return err(io_failure(io_error(ec)));
  support::UniqueFd dir(::fcntl(lease.folder(), F_DUPFD_CLOEXEC, 0));
  if (!dir) return err(errno_failure(errno));
  if (::fchmod(dir.get(), 0700) != 0) return err(errno_failure(errno));
  return dir;
}

// One call of materialize_version, phase by phase: check the entries, make their folders, take
// over the previous version's copies, download the rest, commit in manifest order, write the
// manifest. Every phase runs on the calling thread, handing its file work to the pool.
class Build {
 public:
  Build(const Manifest& manifest, std::string_view manifest_url, const fs::path& staging_dir, int staging,
        const Progress& on_progress, const SizeLimits& limits)
      : manifest_(manifest), manifest_url_(manifest_url), staging_dir_(staging_dir), staging_(staging),
        on_progress_(on_progress), limits_(limits) {}
  Build(const Build&) = delete;
  Build& operator=(const Build&) = delete;
  // Pool tasks use the build: none may outlive it.
  ~Build() { wait_for_writers(); }

  // Every path is checked before anything is fetched, and the URLs' base once: files from the first
  // refused entry on are never fetched, and its error is reported once the files before it are in place.
  void check_entries() {
    const std::size_t total = manifest_.files.size();
    usable_ = total;
    for (std::size_t i = 0; i < total; ++i) {
      if (!is_safe_path(manifest_.files[i].path)) {
        refuse(i, failure(Kind::PathTraversal, manifest_.files[i].path));
        break;
      }
    }
    if (usable_ > 0) {
      auto urls = FileUrls::of(manifest_, manifest_url_);
      if (urls) urls_.emplace(std::move(*urls));
      else refuse(0, failure(Kind::ManifestUrlInvalid, manifest_.files[0].path));
    }
    slots_ = std::vector<Slot>(usable_);
    std::unordered_map<std::string_view, std::size_t> uses;
    for (std::size_t i = 0; i < usable_; ++i) ++uses[manifest_.files[i].path];
    for (std::size_t i = 0; i < usable_; ++i) {
      const std::string_view path = manifest_.files[i].path;
      const std::size_t slash = path.rfind('/');
      slots_[i].shared_path = uses[path] > 1;
      slots_[i].name = std::string(path.substr(slash == std::string_view::npos ? 0 : slash + 1));
    }
  }

  // Each folder once; every entry under one that cannot be made fails with it.
  void make_folders() {
    std::unordered_map<std::string_view, std::size_t> index;
    for (std::size_t i = 0; i < usable_; ++i) {
      const std::string_view path = manifest_.files[i].path;
      const std::size_t slash = path.rfind('/');
      const std::string_view folder = path.substr(0, slash == std::string_view::npos ? 0 : slash);
      auto [it, added] = index.try_emplace(folder, folders_.size());
      if (added) {
        Folder f{folder, {}, {}};
        if (!folder.empty()) {
          auto made = open_folder_beneath(staging_, folder, true);
          if (!made) f.error = errno_failure(made.error());
          else if (index.size() <= kMaxHeldFolders) f.fd = std::move(*made);
        }
        folders_.push_back(std::move(f));
      }
      Slot& s = slots_[i];
      s.folder = it->second;
      s.rank_in_folder = entries_in_folder_[s.folder]++;
      if (folders_[s.folder].error) s.fail(*folders_[s.folder].error);
    }
  }

  // Each unchanged file's old copy is taken over when it is the copy this process checked, or
  // when it still hashes right; the threads take the folders in turn, since links are added a
  // folder at a time (the kernel locks the folder).
  void reuse_previous(const fs::path& previous_dir, const std::unordered_set<const BundleFile*>& changed) {
    auto previous = open_folder(previous_dir);
    if (!previous) return;
    std::vector<std::size_t> unchanged;
    for (std::size_t i = 0; i < usable_; ++i)
      if (slots_[i].state == Slot::State::Pending && changed.count(&manifest_.files[i]) == 0) unchanged.push_back(i);
    std::stable_sort(unchanged.begin(), unchanged.end(),
                     [&](std::size_t a, std::size_t b) { return slots_[a].rank_in_folder < slots_[b].rank_in_folder; });
    // The previous version's folders, opened once, as the staging's are.
    std::vector<support::UniqueFd> previous_folders(folders_.size());
    for (std::size_t f = 0; f < folders_.size(); ++f) {
      if (!folders_[f].fd) continue;
      if (auto opened = open_folder_beneath(previous->get(), folders_[f].path)) previous_folders[f] = std::move(*opened);
    }
    parallel_for(unchanged.size(), [&](std::size_t k) {
      const std::size_t i = unchanged[k];
      const BundleFile& entry = manifest_.files[i];
      const std::string expected = support::ascii_lower(entry.sha256);
      const Folder& folder = folders_[slots_[i].folder];
      const int old_folder = folder.path.empty() ? previous->get() : previous_folders[slots_[i].folder].get();
      const int new_folder = folder.path.empty() ? staging_ : folder.fd.get();
      if (!slots_[i].shared_path && old_folder >= 0 && new_folder >= 0 &&
          link_checked_copy(old_folder, new_folder, slots_[i].name, expected))
        return slots_[i].state.store(Slot::State::Placed, std::memory_order_release);
      struct stat st {};
      const auto old = open_old_copy(previous->get(), entry.path, st);
      if (!old) return;
      if (!known_verified(st, expected)) {
        const auto digest = hash_stream(old->get());
        if (!digest) return;
        if (*digest != expected) {
          QLOG_WARN(kLog, "cached copy of {} failed integrity; re-downloading", (previous_dir / entry.path).string());
          return;
        }
        remember_verified(st, expected);
      }
      take_over(old->get(), expected, slots_[i]);
    });
  }

  // Fetches every entry still pending, up to the client's parallel limit at once, while the
  // entries in place are committed in manifest order.
  Result<void, DownloadError> download(host::http::Client& client) {
    client_ = &client;
    // URLs only for the files that are fetched, from the base parsed once, on the pool.
    std::vector<std::size_t> fetched;
    for (std::size_t i = 0; i < usable_; ++i)
      if (slots_[i].state == Slot::State::Pending) fetched.push_back(i);
    std::vector<char> unresolved(fetched.size(), 0);
    parallel_for(fetched.size(), [&](std::size_t k) {
      auto url = urls_->url_for(manifest_.files[fetched[k]]);
      if (url) slots_[fetched[k]].url = std::move(*url);
      else unresolved[k] = 1;
    });
    std::vector<host::http::Transfer> transfers;
    for (std::size_t k = 0; k < fetched.size(); ++k) {
      const std::size_t i = fetched[k];
      Slot& s = slots_[i];
      if (unresolved[k]) {
        refuse(i, failure(Kind::ManifestUrlInvalid, manifest_.files[i].path));
        break;
      }
      s.incoming = std::make_unique<Incoming>();
      if (!s.incoming->sha.ok()) return err(failure(Kind::Io, "could not start SHA-256"));
      // A declared size caps its file too; 0 means the manifest gave none.
      const std::uint64_t declared = manifest_.files[i].size;
      const std::uint64_t cap = declared > 0 ? std::min(declared, limits_.file_bytes) : limits_.file_bytes;
      transfers.push_back({{"GET", s.url, {}, {}},
                           cap,
                           [this, i](std::string_view chunk) { return receive(i, chunk); },
                           [this, i](Result<long, host::http::Error> r) {
                             const bool failed = !r || (*r >= 400 && *r <= 599);
                             hand_on(i, std::move(r));
                             if (failed) note_failure(i);
                             return true;
                           },
                           [this, i] { return i < first_failed_.load(); }});
    }
    // A file that failed before the transfers (its folder, its copy) stops the later ones as well.
    for (std::size_t i = 0; i < usable_; ++i)
      if (slots_[i].state.load(std::memory_order_acquire) == Slot::State::Failed) note_failure(i);
    if (commit_ready()) client.run(transfers, [this] { return commit_ready(); });
    // Every transfer has ended or was dropped; what the pool still writes is committed once written.
    wait_for_writers();
    client_ = nullptr;
    if (!failed_ && !progress_threw_) commit_ready();
    if (progress_threw_) std::rethrow_exception(progress_threw_);
    if (failed_) return err(std::move(*failed_));
    // Only a fault of the transfer loop itself stops it with files missing.
    if (committed_ < usable_) return err(failure(Kind::Http, "transfers stopped before every file arrived"));
    if (refused_) return err(std::move(*refused_));
    return {};
  }

  // Writes the manifest into the very folder just checked, whole or not at all, and remembers it
  // as the content of that file (`copy`, the manifest itself).
  Result<void, DownloadError> write_manifest(const Result<std::string, ManifestError>& text,
                                             std::shared_ptr<const Manifest> copy) {
    if (auto only = check_staging(); !only) return only;
    if (!text) return err(failure(Kind::ManifestWrite, text.error().text()));
    auto written = [&]() -> Result<void, IoError> {
      auto file = NewFile::create(staging_);
      if (!file) return err(std::move(file).error());
      if (!support::write_all(file->fd(), *text)) return err(io_error_errno());
      struct stat st {};
      const bool known = ::fstat(file->fd(), &st) == 0;
      if (auto placed = file->place(std::string(kCachedManifestName)); !placed) return placed;
      if (known) remember_manifest(st, std::move(copy));
      return {};
    }();
    if (!written) return err(failure(Kind::ManifestWrite, ManifestError{ManifestError::Kind::Io, written.error().message}.text()));
    return {};
  }

 private:
  void refuse(std::size_t i, DownloadError e) {
    if (i >= usable_ && refused_) return;
    usable_ = std::min(usable_, i);
    refused_ = std::move(e);
  }

  // The descriptor of a slot's folder: the held one, or one opened into `holder`.
  int folder_fd(const Slot& s, support::UniqueFd& holder) const {
    const Folder& f = folders_[s.folder];
    if (f.path.empty()) return staging_;
    if (f.fd) return f.fd.get();
    auto opened = open_folder_beneath(staging_, f.path);
    if (!opened) return -1;
    holder = std::move(*opened);
    return holder.get();
  }

  // Links the previous version's copy `name` of `old_folder` in beside it in `new_folder` when the
  // very file linked is one this process checked (a link stands for itself, never for its target);
  // else no link stays. Two calls, where opening the copy first takes four.
  static bool link_checked_copy(int old_folder, int new_folder, const std::string& name, const std::string& expected) {
    if (::linkat(old_folder, name.c_str(), new_folder, name.c_str(), 0) != 0) return false;
    struct stat st {};
    if (::fstatat(new_folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && known_verified(st, expected)) return true;
    ::unlinkat(new_folder, name.c_str(), 0);
    return false;
  }

  // Takes over a previous version's copy `old` that hashed right, sharing its storage where it can.
  void take_over(int old, const std::string& expected, Slot& slot) {
    support::UniqueFd holder;
    const int folder = folder_fd(slot, holder);
    if (folder < 0) return;
    // The link goes straight to its name when no other entry can claim it; otherwise through a
    // temporary name given the file's name in manifest order.
    if (!slot.shared_path) {
      if (link_fd(old, folder, slot.name) == 0) return slot.state.store(Slot::State::Placed, std::memory_order_release);
    } else if (auto linked = NewFile::link_of(folder, old)) {
      slot.file.emplace(std::move(*linked));
      return slot.settle();
    }
    // No link across file systems or where links are refused: copy, checking the copy too.
    auto copy = NewFile::create(folder);
    if (!copy || ::lseek(old, 0, SEEK_SET) != 0) return;
    auto copied = hash_stream(old, copy->fd());
    if (!copied || *copied != expected) return;
    if (struct stat st {}; ::fstat(copy->fd(), &st) == 0) remember_verified(st, expected);
    slot.file.emplace(std::move(*copy));
    slot.settle();
  }

  // Any thread: file `i` failed. The build fails with the first failure in manifest order, so the
  // files before it go on; those after it stop where they are, and none of them starts.
  void note_failure(std::size_t i) {
    std::size_t first = first_failed_.load();
    while (i < first && !first_failed_.compare_exchange_weak(first, i)) {
    }
  }

  // On the transfer's thread: counts the bytes against the limits and gathers them.
  bool receive(std::size_t i, std::string_view chunk) {
    Incoming& in = *slots_[i].incoming;
    if (in.abort.load(std::memory_order_relaxed) || i > first_failed_.load(std::memory_order_relaxed)) return false;
    if (downloaded_.fetch_add(chunk.size()) + chunk.size() > limits_.version_bytes) {
      in.refusal = failure(Kind::Http, "bundle version larger than " + std::to_string(limits_.version_bytes) + " bytes");
      return false;
    }
    if (in.filling.capacity() < kBlock) in.filling = take_block();
    in.filling.append(chunk);
    if (in.filling.size() >= kBlock) hand_on(i, std::nullopt);
    return true;
  }

  std::string take_block() {
    {
      std::lock_guard lock(writers_mutex_);
      if (!spare_.empty()) {
        std::string b = std::move(spare_.back());
        spare_.pop_back();
        return b;
      }
    }
    std::string b;
    b.reserve(kBlock + 512 * 1024);  // a block and the most one chunk of the transfer adds
    return b;
  }

  // On the transfer's thread: hands the gathered bytes, and at the end how the transfer ended, to
  // the pool. Waits while the pool is far behind.
  void hand_on(std::size_t i, std::optional<Result<long, host::http::Error>> ended) {
    Incoming& in = *slots_[i].incoming;
    const std::size_t bytes = in.filling.size();
    if (bytes > 0) {
      std::unique_lock lock(writers_mutex_);
      written_.wait(lock, [&] { return queued_ < kMaxQueued; });
      queued_ += bytes;
    }
    bool queue = false;
    {
      std::lock_guard lock(in.mutex);
      if (bytes > 0) in.blocks.push_back(std::exchange(in.filling, {}));
      if (ended) in.ended = std::move(*ended);
      queue = !std::exchange(in.scheduled, true);
    }
    if (!queue) return;
    bool post = false;
    {
      std::lock_guard lock(writers_mutex_);
      to_write_.push_back(i);
      post = writers_ < kMinWriters || (writers_ < file_work_threads() && queued_ > writers_ * kBlock);
      if (post) ++writers_;
    }
    if (post) post_file_work([this] { write_files(); });
  }

  // On the pool: writes the files handed on until none waits.
  void write_files() {
    for (;;) {
      std::size_t i = 0;
      {
        std::lock_guard lock(writers_mutex_);
        if (to_write_.empty()) {
          --writers_;
          writers_done_.notify_all();
          return;
        }
        i = to_write_.front();
        to_write_.pop_front();
      }
      write_out(i);
    }
  }

  // What the transfer of file `i` handed on, written in order, and the file judged at its end.
  void write_out(std::size_t i) {
    Slot& s = slots_[i];
    Incoming& in = *s.incoming;
    for (;;) {
      std::deque<std::string> blocks;
      std::optional<Result<long, host::http::Error>> ended;
      {
        std::lock_guard lock(in.mutex);
        blocks.swap(in.blocks);
        ended = std::exchange(in.ended, std::nullopt);
        if (blocks.empty() && !ended) {
          in.scheduled = false;
          break;
        }
      }
      std::uint64_t bytes = 0;
      for (const std::string& b : blocks) {
        bytes += b.size();
        write_block(s, b);
      }
      if (!blocks.empty()) {
        std::lock_guard lock(writers_mutex_);
        queued_ -= bytes;
        written_.notify_all();
        for (std::string& b : blocks) {
          if (spare_.size() >= kMaxSpareBlocks) break;
          b.clear();
          spare_.push_back(std::move(b));
        }
      }
      if (ended) {
        finish(i, std::move(*ended));
        if (s.state.load(std::memory_order_acquire) == Slot::State::Failed) note_failure(i);
        break;
      }
    }
    // Only the file the committer waits for is worth waking it for; it passes the others anyway.
    // (The fence pairs with the committer's store: one of the two sees the other's news.)
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (client_ != nullptr && i == committed_.load()) client_->wake();
  }

  void write_block(Slot& s, std::string_view block) {
    Incoming& in = *s.incoming;
    if (s.error) return;
    if (!s.file) {
      auto f = new_file(s);
      if (!f) {
        s.error = io_failure(f.error());
        in.abort = true;
        return;
      }
      s.file.emplace(std::move(*f));
    }
    in.sha.update(block);
    if (!support::write_all(s.file->fd(), block)) {
      s.error = io_failure(io_error_errno());
      in.abort = true;
    }
  }

  Result<NewFile, IoError> new_file(const Slot& s) const {
    support::UniqueFd holder;
    const int folder = folder_fd(s, holder);
    if (folder < 0) return err(io_error_errno());
    return NewFile::create(folder);
  }

  // The file is kept only when it arrived whole with its digest.
  void finish(std::size_t i, Result<long, host::http::Error> r) {
    Slot& s = slots_[i];
    Incoming& in = *s.incoming;
    if (s.error) return s.fail(std::move(*s.error));
    if (!r) return s.fail(in.refusal ? std::move(*in.refusal) : failure(Kind::Http, r.error().message));
    if (*r >= 400 && *r <= 599) return s.fail(failure(Kind::Http, status_error(*r, s.url)));
    if (!s.file) {  // an empty body never reached the file
      auto f = new_file(s);
      if (!f) return s.fail(io_failure(f.error()));
      s.file.emplace(std::move(*f));
    }
    const BundleFile& entry = manifest_.files[i];
    std::string got = in.sha.hex();
    std::string expected = support::ascii_lower(entry.sha256);
    if (got != expected)
      return s.fail({Kind::IntegrityMismatch, {}, (staging_dir_ / entry.path).string(), std::move(expected), std::move(got)});
    if (struct stat st {}; ::fstat(s.file->fd(), &st) == 0) remember_verified(st, expected);
    s.settle();
  }

  // Counts the files in place in manifest order, naming those that share a path; false once a
  // failure ends the build. Runs on the calling thread only.
  bool commit_ready() {
    while (committed_ < usable_) {
      Slot& s = slots_[committed_];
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
      try {
        if (on_progress_) on_progress_(done, manifest_.files.size());
      } catch (...) {
        progress_threw_ = std::current_exception();
        return false;
      }
    }
    return true;
  }

  void wait_for_writers() {
    std::unique_lock lock(writers_mutex_);
    writers_done_.wait(lock, [this] { return writers_ == 0; });
  }

  Result<void, DownloadError> check_staging() const {
    std::unordered_set<std::string_view> files, folders;
    for (const BundleFile& f : manifest_.files) {
      const std::string_view path = f.path;
      files.insert(path);
      for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1))
        folders.insert(path.substr(0, slash));
    }
    // The top folder here, the folders in it side by side on the pool.
    std::vector<HeldFolder> within;
    if (auto top = check_only_manifest_entries(staging_, {}, staging_dir_, files, folders, &within); !top) return top;
    std::vector<std::optional<DownloadError>> faults(within.size());
    parallel_for(within.size(), [&](std::size_t k) {
      auto r = check_only_manifest_entries(within[k].fd.get(), within[k].path, staging_dir_, files, folders);
      if (!r) faults[k] = std::move(r).error();
    });
    for (auto& f : faults)
      if (f) return err(std::move(*f));
    return {};
  }

  const Manifest& manifest_;
  const std::string_view manifest_url_;
  const fs::path& staging_dir_;
  const int staging_;
  const Progress& on_progress_;
  const SizeLimits& limits_;

  std::size_t usable_ = 0;  // entries before the first refused one
  std::optional<DownloadError> refused_;
  std::optional<FileUrls> urls_;
  std::vector<Slot> slots_;
  std::vector<Folder> folders_;
  std::unordered_map<std::size_t, std::size_t> entries_in_folder_;

  host::http::Client* client_ = nullptr;
  std::atomic<std::uint64_t> downloaded_{0};  // against the version's limit
  std::mutex writers_mutex_;                  // guards writers_, to_write_, queued_, spare_
  std::condition_variable writers_done_, written_;
  std::size_t writers_ = 0;   // pool tasks writing files
  std::deque<std::size_t> to_write_;  // files with bytes or an end handed on, none writing them
  std::uint64_t queued_ = 0;  // bytes handed on and not yet written
  std::vector<std::string> spare_;

  // The first entry in manifest order known to have failed; past the end while none has.
  std::atomic<std::size_t> first_failed_{static_cast<std::size_t>(-1)};
  std::atomic<std::size_t> committed_{0};  // written by the calling thread only
  std::optional<DownloadError> failed_;
  std::exception_ptr progress_threw_;
};

}  // namespace

std::string DownloadError::text() const {
  switch (kind) {
    case Kind::Io: return "io: " + detail;
    case Kind::Http: return "http: " + detail;
    case Kind::IntegrityMismatch: return "integrity mismatch for " + path + ": expected " + expected + ", got " + got;
    case Kind::ManifestUrlInvalid: return "manifest URL invalid: " + detail;
    case Kind::PathTraversal: return "path traversal attempt in manifest: " + detail;
    case Kind::ManifestWrite: return "manifest URL invalid: write manifest: " + detail;
  }
  return detail;
}

std::optional<std::string> file_sha256(const fs::path& path) {
  support::UniqueFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return std::nullopt;
  return hash_stream(in.get());
}

SizeLimits default_size_limits() { return {QUIBEL_BUNDLE_MAX_FILE_BYTES, QUIBEL_BUNDLE_MAX_VERSION_BYTES}; }

std::string user_agent() { return std::string("quibel-desktop/") + QUIBEL_VERSION; }

Result<host::http::Client, host::http::Error> build_client(ClientLimits limits) {
  return host::http::Client::create({limits.timeout, limits.connect_timeout, user_agent(), 8, kTransferLoops});
}

Result<host::http::Client, host::http::Error> build_manifest_client(ClientLimits limits) {
  return build_client(limits);
}

Result<Manifest, DownloadError> fetch_manifest(host::http::Client& client, std::string_view url) {
  auto response = client.fetch({"GET", std::string(url), {}, {}}, kMaxManifestBytes);
  if (!response) return err(failure(Kind::Http, response.error().message));
  if (response->status >= 400 && response->status <= 599)
    return err(failure(Kind::Http, status_error(response->status, url)));
  auto manifest = Manifest::from_slice(response->body);
  if (!manifest) return err(failure(Kind::ManifestUrlInvalid, "manifest parse: " + manifest.error().text()));
  const std::string& v = manifest->version;
  // The version names a cache folder and is compared after trimming when applied.
  if (!is_plain_version(v) || support::trim_white_space(v) != v) return err(failure(Kind::PathTraversal, v));
  return std::move(*manifest);
}

Result<fs::path, DownloadError> safe_join(const fs::path& base, std::string_view path) {
  if (!is_safe_path(path)) return err(failure(Kind::PathTraversal, std::string(path)));
  fs::path out = base;
  for (std::size_t start = 0;;) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    out /= path.substr(start, end - start);
    if (end == path.size()) return out;
    start = end + 1;
  }
}

Result<void, DownloadError> materialize_version(host::http::Client& client, const Manifest& manifest,
                                                std::string_view manifest_url, const fs::path& staging_dir,
                                                const std::optional<fs::path>& previous_dir,
                                                const Progress& on_progress, const SizeLimits& limits) {
  auto lease = StagingLease::take(staging_dir);
  if (!lease) return err(io_failure(lease.error()));
  auto staging = fresh_staging(staging_dir, *lease);
  if (!staging) return err(std::move(staging).error());
  // Made while the files are checked and placed; written once they all are.
  OnPool<Result<std::string, ManifestError>> manifest_text([&manifest] { return manifest.to_json(); });
  OnPool<std::shared_ptr<const Manifest>> manifest_copy([&manifest] { return std::make_shared<const Manifest>(manifest); });
  // The entries that changed since the previous manifest (every entry without one), read while
  // the entries are checked.
  using Changed = std::unordered_set<const BundleFile*>;
  std::optional<OnPool<Changed>> changed_since;
  if (previous_dir)
    changed_since.emplace([&] {
      auto m = read_cached_shared(*previous_dir);
      const ManifestDiff diff = manifest.diff_against(m ? m->get() : nullptr);
      return Changed(diff.changed.begin(), diff.changed.end());
    });

  Build build(manifest, manifest_url, staging_dir, staging->get(), on_progress, limits);
  build.check_entries();
  build.make_folders();
  if (previous_dir) build.reuse_previous(*previous_dir, changed_since->get());
  if (auto fetched = build.download(client); !fetched) return fetched;
  return build.write_manifest(manifest_text.get(), manifest_copy.get());
}

}  // namespace quibel::bundle
