#include "bundle/download.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "bundle/beneath.hpp"
#include "bundle/cache.hpp"
#include "support/unique_fd.hpp"
#include "host/log.hpp"
#include "support/atomic_file.hpp"

#if !defined(QUIBEL_VERSION) || !defined(QUIBEL_BUNDLE_MAX_FILE_BYTES) || !defined(QUIBEL_BUNDLE_MAX_VERSION_BYTES)
#error "QUIBEL_VERSION and the bundle size limits must be defined by the build"
#endif

namespace quibel::bundle {
namespace {

namespace fs = std::filesystem;
using Kind = DownloadError::Kind;

constexpr const char* kLog = "quibel_desktop_lib::bundle::download";
constexpr std::size_t kChunk = 512 * 1024;
// Transfer loops, each on a thread of its own: one is outrun by what the kernel and libcurl do for
// eight transfers at loopback speed.
constexpr std::size_t kTransferLoops = 4;

DownloadError failure(Kind kind, std::string detail) { return {kind, std::move(detail), {}, {}, {}}; }
DownloadError io_failure(const IoError& e) { return failure(Kind::Io, e.message); }

std::string lower_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string status_error(long status, std::string_view url) {
  return "HTTP status " + std::to_string(status) + " for url (" + std::string(url) + ")";
}

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (ctx_ && EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) ctx_.reset();
  }
  bool ok() const { return ctx_ != nullptr; }
  void update(std::string_view bytes) { EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()); }
  // 64 small hexadecimal characters.
  std::string hex() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx_.get(), md.data(), &len);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
      out += kHex[md[i] >> 4];
      out += kHex[md[i] & 15];
    }
    return out;
  }

 private:
  struct Free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

IoError io_errno(int e) { return io_error({e, std::generic_category()}); }

// Links the open file `fd` in as `name` of the folder `dir`; 0 or the errno. Linking the open file
// rather than a path makes the name that of the very file that was checked.
int link_fd(int fd, int dir, const std::string& name) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  return ::linkat(AT_FDCWD, self.c_str(), dir, name.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
}

// A new file in a folder of the staging that has no name until it is placed: an unnamed file where
// the file system has them, else one under a temporary name. Temporary names hold "..", which no
// manifest path may, so they never meet a bundle file; a file dropped before it is placed is removed.
class NewFile {
 public:
  // In the folder `folder`, which the file keeps open until it is placed.
  static Result<NewFile, IoError> create(int folder) {
    support::UniqueFd dir(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
    if (!dir) return err(io_error_errno());
    support::UniqueFd fd(::openat(dir.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
    if (fd) return NewFile(std::move(dir), std::move(fd), {});
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return err(io_error_errno());
    std::string temp;
    auto made = with_temp_name(temp, [&] {
      fd.reset(::openat(dir.get(), temp.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600));
      return fd ? 0 : errno;
    });
    if (!made) return err(std::move(made).error());
    return NewFile(std::move(dir), std::move(fd), std::move(temp));
  }
  // The open file `src` (a previous version's copy) under a temporary name in `folder`.
  static Result<NewFile, IoError> link_of(int folder, int src) {
    support::UniqueFd dir(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
    if (!dir) return err(io_error_errno());
    std::string temp;
    auto made = with_temp_name(temp, [&] { return link_fd(src, dir.get(), temp); });
    if (!made) return err(std::move(made).error());
    return NewFile(std::move(dir), {}, std::move(temp));
  }
  NewFile(NewFile&& o) noexcept
      : dir_(std::move(o.dir_)), fd_(std::move(o.fd_)), temp_(std::exchange(o.temp_, {})) {}
  NewFile& operator=(NewFile&&) = delete;
  NewFile(const NewFile&) = delete;
  ~NewFile() {
    if (!temp_.empty()) ::unlinkat(dir_.get(), temp_.c_str(), 0);
  }

  int fd() const { return fd_.get(); }

  // Gives the file a temporary name, so it no longer needs its descriptor, and closes it.
  Result<void, IoError> park() {
    if (temp_.empty()) {
      auto named = with_temp_name(temp_, [&] { return link_fd(fd_.get(), dir_.get(), temp_); });
      if (!named) return named;
    }
    return close_file();
  }
  // Gives the file its name; only a file under a temporary name replaces what stands there.
  Result<void, IoError> place(const std::string& name) {
    if (temp_.empty()) {
      if (int e = link_fd(fd_.get(), dir_.get(), name); e != 0) return err(io_errno(e));
    } else {
      if (::renameat(dir_.get(), temp_.c_str(), dir_.get(), name.c_str()) != 0) return err(io_error_errno());
      temp_.clear();
    }
    return close_file();
  }

 private:
  NewFile(support::UniqueFd dir, support::UniqueFd fd, std::string temp)
      : dir_(std::move(dir)), fd_(std::move(fd)), temp_(std::move(temp)) {}

  Result<void, IoError> close_file() {
    if (fd_ && ::close(fd_.release()) != 0) return err(io_error_errno());
    return {};
  }
  // Tries fresh temporary names in `name` until `attempt` answers 0, or an errno other than EEXIST.
  template <class F>
  static Result<void, IoError> with_temp_name(std::string& name, const F& attempt) {
    int e = EEXIST;
    for (int tries = 0; tries < 100 && e == EEXIST; ++tries) {
      name = random_name("..");
      e = attempt();
    }
    if (e == 0) return {};
    name.clear();
    return err(io_errno(e));
  }

  support::UniqueFd dir_;
  support::UniqueFd fd_;
  std::string temp_;
};

// SHA-256 of what `in` holds from its current offset, also written to `out` when it is open.
std::optional<std::string> hash_stream(int in, int out, std::vector<char>& buf) {
  Sha256 sha;
  if (!sha.ok()) return std::nullopt;
  for (;;) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    const std::string_view chunk(buf.data(), static_cast<std::size_t>(n));
    sha.update(chunk);
    if (out >= 0 && !write_all(out, chunk)) return std::nullopt;
  }
  return sha.hex();
}

// Runs fn(i) for every i below `count` on up to eight threads, the caller's among them. The first
// exception is thrown again on the caller's thread once every thread has ended.
template <class F>
void parallel_for(std::size_t count, const F& fn) {
  std::atomic<std::size_t> next{0};
  std::exception_ptr thrown;
  std::mutex thrown_mutex;
  auto work = [&] {
    try {
      for (std::size_t i; (i = next.fetch_add(1)) < count;) fn(i);
    } catch (...) {
      next = count;
      std::lock_guard lock(thrown_mutex);
      if (!thrown) thrown = std::current_exception();
    }
  };
  const std::size_t threads =
      std::min<std::size_t>({8, std::max(1u, std::thread::hardware_concurrency()), count});
  {
    std::vector<std::jthread> pool;
    try {
      for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(work);
    } catch (const std::system_error&) {
      // fewer threads then; the others take their share
    }
    work();
  }
  if (thrown) std::rethrow_exception(thrown);
}

// The read buffer of the calling thread.
std::vector<char>& scratch() {
  thread_local std::vector<char> buf(kChunk);
  return buf;
}

// The file system's own error as the build's Io error.
DownloadError errno_failure(int e) { return io_failure(io_errno(e)); }

// A new file in the folder `folder` ("a/b") of the staging, opened without following a link.
Result<NewFile, IoError> new_file_in(int staging, std::string_view folder) {
  auto dir = open_folder_beneath(staging, folder);
  if (!dir) return err(io_errno(dir.error()));
  return NewFile::create(dir->get());
}

// One manifest entry on its way into staging. `state` is written by the thread that handles the
// entry and read by the one that reports progress; what it says is set before it.
struct Slot {
  enum class State { Pending, Ready, Placed, Failed };
  std::atomic<State> state{State::Pending};
  bool shared_path = false;       // another entry has this path: names are given in manifest order
  std::string_view folder;        // of the entry's path, "" at the top of the staging
  std::string name;               // the entry's file name in that folder
  std::optional<NewFile> file;    // being written, or (Ready) checked and not yet under its name
  std::optional<Sha256> sha;
  std::optional<DownloadError> error;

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

// A previous version's copy beneath its folder, opened without following a link and without
// waiting (a FIFO answers at once); none unless it is a regular file.
std::optional<support::UniqueFd> open_old_copy(int previous, std::string_view path) {
  auto fd = open_beneath(previous, path, O_RDONLY | O_NONBLOCK);
  struct stat st {};
  if (!fd || ::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return std::move(*fd);
}

// Takes over a previous version's copy `old` that hashed right, sharing its storage where it can.
void take_over(int old, const std::string& expected, int staging, Slot& slot) {
  auto folder = open_folder_beneath(staging, slot.folder);
  if (!folder) return;
  // The link goes straight to its name when no other entry can claim it; otherwise through a
  // temporary name given the file's name in manifest order.
  if (!slot.shared_path) {
    if (link_fd(old, folder->get(), slot.name) == 0) return slot.state.store(Slot::State::Placed, std::memory_order_release);
  } else if (auto linked = NewFile::link_of(folder->get(), old)) {
    slot.file.emplace(std::move(*linked));
    return slot.settle();
  }
  // No link across file systems or where links are refused: copy, checking the copy too.
  auto copy = NewFile::create(folder->get());
  if (!copy || ::lseek(old, 0, SEEK_SET) != 0) return;
  auto copied = hash_stream(old, copy->fd(), scratch());
  if (!copied || *copied != expected) return;
  slot.file.emplace(std::move(*copy));
  slot.settle();
}

// Judges a finished transfer: the file is kept only when it arrived whole with its digest.
void finish_download(Slot& slot, Result<long, host::http::Error> r, int staging, const fs::path& dest,
                     std::string_view url, const BundleFile& entry) {
  if (!r) return slot.fail(slot.error ? std::move(*slot.error) : failure(Kind::Http, r.error().message));
  if (*r >= 400 && *r <= 599) return slot.fail(failure(Kind::Http, status_error(*r, url)));
  if (!slot.file) {  // an empty body never reached the sink
    auto f = new_file_in(staging, slot.folder);
    if (!f) return slot.fail(io_failure(f.error()));
    slot.file.emplace(std::move(*f));
  }
  std::string got = slot.sha->hex();
  std::string expected = lower_ascii(entry.sha256);
  if (got != expected) return slot.fail({Kind::IntegrityMismatch, {}, dest.string(), std::move(expected), std::move(got)});
  slot.settle();
}

// `staging_dir` emptied and made anew as a real 0700 folder, whatever stood there (a link
// included, which is removed, never followed), and opened.
Result<support::UniqueFd, DownloadError> fresh_staging(const fs::path& staging_dir) {
  std::error_code ec;
  fs::remove_all(staging_dir, ec);
  if (ec) return err(io_failure(io_error(ec)));
  if (staging_dir.has_parent_path())
    if (auto made = support::create_dirs(staging_dir.parent_path()); !made) return err(io_failure(io_error(made.error())));
  if (::mkdir(staging_dir.c_str(), 0700) != 0) return err(errno_failure(errno));
  auto dir = open_folder(staging_dir);
  if (!dir) return err(errno_failure(dir.error()));
  if (::fchmod(dir->get(), 0700) != 0) return err(errno_failure(errno));
  return std::move(*dir);
}

// Succeeds when the folder `dir` (`rel` beneath the staging) holds only regular files that are
// entries of the manifest and folders on their paths; anything else was not written by the build.
Result<void, DownloadError> check_only_manifest_entries(int dir, const std::string& rel, const fs::path& staging_dir,
                                                        const std::unordered_set<std::string_view>& files,
                                                        const std::unordered_set<std::string_view>& folders) {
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
    if (auto r = check_only_manifest_entries(sub->get(), path, staging_dir, files, folders); !r) return r;
  }
}

Result<void, DownloadError> check_staging(int staging, const fs::path& staging_dir, const Manifest& manifest) {
  std::unordered_set<std::string_view> files, folders;
  for (const BundleFile& f : manifest.files) {
    const std::string_view path = f.path;
    files.insert(path);
    for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1))
      folders.insert(path.substr(0, slash));
  }
  return check_only_manifest_entries(staging, {}, staging_dir, files, folders);
}

bool is_control(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7F;
}

}  // namespace

std::string DownloadError::text() const {
  switch (kind) {
    case Kind::Io: return "io: " + detail;
    case Kind::Http: return "http: " + detail;
    case Kind::IntegrityMismatch: return "integrity mismatch for " + path + ": expected " + expected + ", got " + got;
    case Kind::ManifestUrlInvalid: return "manifest URL invalid: " + detail;
    case Kind::PathTraversal: return "path traversal attempt in manifest: " + detail;
  }
  return detail;
}

std::optional<std::string> file_sha256(const fs::path& path) {
  support::UniqueFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return std::nullopt;
  return hash_stream(in.get(), -1, scratch());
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
  if (!is_plain_version(v) || trim_white_space(v) != v) return err(failure(Kind::PathTraversal, v));
  return std::move(*manifest);
}

Result<fs::path, DownloadError> safe_join(const fs::path& base, std::string_view path) {
  const auto refuse = [&] { return err(failure(Kind::PathTraversal, std::string(path))); };
  if (path.empty() || path.front() == '/' || path.front() == '\\') return refuse();
  if (path.find('\\') != std::string_view::npos || path.find("..") != std::string_view::npos) return refuse();
  if (std::any_of(path.begin(), path.end(), is_control)) return refuse();
  if (path.size() > 1 && path[1] == ':') return refuse();
  // A first segment with ":" reads as a URL scheme ("file:/etc/passwd").
  if (path.substr(0, path.find('/')).find(':') != std::string_view::npos) return refuse();
  fs::path out = base;
  for (std::size_t start = 0;;) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view seg = path.substr(start, end - start);
    if (seg.empty() || seg == ".") return refuse();
    out /= seg;
    if (end == path.size()) break;
    start = end + 1;
  }
  return out;
}

Result<void, DownloadError> materialize_version(host::http::Client& client, const Manifest& manifest,
                                                std::string_view manifest_url, const fs::path& staging_dir,
                                                const std::optional<fs::path>& previous_dir,
                                                const Progress& on_progress, const SizeLimits& limits) {
  const StagingLease lease(staging_dir);
  auto staging_fd = fresh_staging(staging_dir);
  if (!staging_fd) return err(std::move(staging_fd).error());
  const int staging = staging_fd->get();
  const std::size_t total = manifest.files.size();
  // Made while the files are checked and placed; written once they all are.
  auto manifest_text = std::async([&manifest] { return manifest.to_json(); });

  // The previous manifest is read and compared while the paths and URLs are checked: the entries
  // that changed since, every entry without a previous manifest.
  using Changed = std::unordered_set<const BundleFile*>;
  auto changed_since = std::async(previous_dir ? std::launch::async : std::launch::deferred, [&] {
    auto m = read_cached(*previous_dir);
    const ManifestDiff diff = manifest.diff_against(m && *m ? &**m : nullptr);
    return Changed(diff.changed.begin(), diff.changed.end());
  });

  // Every path and URL is checked before anything is fetched; files from the first refused entry
  // on are never fetched, and its error is reported once the files before it are in place.
  enum class Check : char { Ok, BadPath, BadUrl };
  std::vector<fs::path> dests(total);
  std::vector<std::string> urls(total);
  std::vector<Check> checks(total, Check::Ok);
  parallel_for(total, [&](std::size_t i) {
    auto dest = safe_join(staging_dir, manifest.files[i].path);
    if (!dest) return void(checks[i] = Check::BadPath);
    auto url = manifest.url_for(manifest.files[i], manifest_url);
    if (!url) return void(checks[i] = Check::BadUrl);
    dests[i] = std::move(*dest);
    urls[i] = std::move(*url);
  });
  const std::size_t usable =
      static_cast<std::size_t>(std::find_if(checks.begin(), checks.end(), [](Check c) { return c != Check::Ok; }) -
                               checks.begin());
  std::optional<DownloadError> refused;
  if (usable < total) {
    const BundleFile& bad = manifest.files[usable];
    refused = checks[usable] == Check::BadPath ? safe_join(staging_dir, bad.path).error()
                                               : failure(Kind::ManifestUrlInvalid, bad.path);
  }

  std::vector<Slot> slots(usable);
  {
    std::unordered_map<std::string_view, std::size_t> uses;
    for (std::size_t i = 0; i < usable; ++i) ++uses[manifest.files[i].path];
    for (std::size_t i = 0; i < usable; ++i) {
      const std::string_view path = manifest.files[i].path;
      const std::size_t slash = path.rfind('/');
      slots[i].shared_path = uses[path] > 1;
      slots[i].folder = path.substr(0, slash == std::string_view::npos ? 0 : slash);
      slots[i].name = std::string(path.substr(slash == std::string_view::npos ? 0 : slash + 1));
    }
  }
  // Each folder once; every entry under one that cannot be made fails with it.
  std::vector<std::size_t> rank_in_folder(usable);
  {
    struct Folder {
      std::size_t entries = 0;
      std::optional<DownloadError> error;
    };
    std::unordered_map<std::string_view, Folder> folders;
    for (std::size_t i = 0; i < usable; ++i) {
      auto [it, added] = folders.try_emplace(slots[i].folder);
      rank_in_folder[i] = it->second.entries++;
      if (added && !slots[i].folder.empty()) {
        if (auto made = open_folder_beneath(staging, slots[i].folder, true); !made)
          it->second.error = errno_failure(made.error());
      }
      if (it->second.error) slots[i].fail(*it->second.error);
    }
  }

  if (previous_dir) {
    const Changed changed = changed_since.get();
    // The old copies are opened beneath the previous version's folder, never through a link.
    auto previous = open_folder(*previous_dir);
    std::vector<std::size_t> unchanged;
    for (std::size_t i = 0; previous && i < usable; ++i)
      if (slots[i].state == Slot::State::Pending && changed.count(&manifest.files[i]) == 0) unchanged.push_back(i);
    // Links are added a folder at a time (the kernel locks the folder), so the threads take the
    // folders in turn rather than one folder all together.
    std::stable_sort(unchanged.begin(), unchanged.end(),
                     [&](std::size_t a, std::size_t b) { return rank_in_folder[a] < rank_in_folder[b]; });
    // Each old copy is read and hashed, and taken over at once when it still hashes right.
    parallel_for(unchanged.size(), [&](std::size_t k) {
      const std::size_t i = unchanged[k];
      const auto old = open_old_copy(previous->get(), manifest.files[i].path);
      if (!old) return;
      const auto digest = hash_stream(old->get(), -1, scratch());
      if (!digest) return;
      std::string expected = lower_ascii(manifest.files[i].sha256);
      if (*digest == expected) return take_over(old->get(), expected, staging, slots[i]);
      QLOG_WARN(kLog, "cached copy of {} failed integrity; re-downloading", (*previous_dir / manifest.files[i].path).string());
    });
  }

  std::size_t committed = 0;
  std::optional<DownloadError> failed;
  std::exception_ptr progress_threw;
  // Counts the files in place in manifest order, naming those that share a path; false once a
  // failure ends the build. Runs on this thread only.
  auto commit_ready = [&] {
    while (committed < usable) {
      Slot& s = slots[committed];
      const Slot::State state = s.state.load(std::memory_order_acquire);
      if (state == Slot::State::Pending) return true;
      if (state == Slot::State::Failed) {
        failed = std::move(s.error);
        return false;
      }
      if (state == Slot::State::Ready) {
        if (auto c = s.file->place(s.name); !c) {
          failed = io_failure(c.error());
          return false;
        }
        s.file.reset();
      }
      ++committed;
      try {
        if (on_progress) on_progress(committed, total);
      } catch (...) {
        progress_threw = std::current_exception();
        return false;
      }
    }
    return true;
  };

  // Bytes downloaded so far, against the version's limit.
  std::atomic<std::uint64_t> downloaded{0};
  std::vector<host::http::Transfer> transfers;
  for (std::size_t i = 0; i < usable; ++i) {
    if (slots[i].state != Slot::State::Pending) continue;
    Slot& s = slots[i];
    s.sha.emplace();
    if (!s.sha->ok()) return err(failure(Kind::Io, "could not start SHA-256"));
    auto sink = [&s, &downloaded, &limits, staging](std::string_view chunk) {
      if (downloaded.fetch_add(chunk.size()) + chunk.size() > limits.version_bytes) {
        s.error = failure(Kind::Http, "bundle version larger than " + std::to_string(limits.version_bytes) + " bytes");
        return false;
      }
      if (!s.file) {
        auto f = new_file_in(staging, s.folder);
        if (!f) {
          s.error = io_failure(f.error());
          return false;
        }
        s.file.emplace(std::move(*f));
      }
      s.sha->update(chunk);
      if (!write_all(s.file->fd(), chunk)) {
        s.error = io_failure(io_error_errno());
        return false;
      }
      return true;
    };
    // On the transfer's own thread: checks the file and gives it its name.
    auto done = [&, i](Result<long, host::http::Error> r) {
      finish_download(slots[i], std::move(r), staging, dests[i], urls[i], manifest.files[i]);
      return true;
    };
    // A declared size caps its file too; 0 means the manifest gave none.
    const std::uint64_t declared = manifest.files[i].size;
    const std::uint64_t cap = declared > 0 ? std::min(declared, limits.file_bytes) : limits.file_bytes;
    transfers.push_back({{"GET", urls[i], {}, {}}, cap, std::move(sink), std::move(done)});
  }

  if (commit_ready()) client.run(transfers, commit_ready);
  if (!failed && !progress_threw) commit_ready();
  if (progress_threw) std::rethrow_exception(progress_threw);
  if (failed) return err(std::move(*failed));
  // Only a fault of the transfer loop itself stops it with files missing.
  if (committed < usable) return err(failure(Kind::Http, "transfers stopped before every file arrived"));
  if (refused) return err(std::move(*refused));
  if (auto only = check_staging(staging, staging_dir, manifest); !only) return only;

  auto text = manifest_text.get();
  if (!text) return err(failure(Kind::ManifestUrlInvalid, "write manifest: " + text.error().text()));
  // Into the very folder just checked, whole or not at all.
  auto written = [&]() -> Result<void, IoError> {
    auto file = NewFile::create(staging);
    if (!file) return err(std::move(file).error());
    if (!write_all(file->fd(), *text)) return err(io_error_errno());
    return file->place(std::string(kCachedManifestName));
  }();
  if (!written) {
    const ManifestError e{ManifestError::Kind::Io, written.error().message};
    return err(failure(Kind::ManifestUrlInvalid, "write manifest: " + e.text()));
  }
  return {};
}

}  // namespace quibel::bundle
