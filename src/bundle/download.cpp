#include "bundle/download.hpp"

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

#include "bundle/cache.hpp"
#include "support/unique_fd.hpp"
#include "host/log.hpp"
#include "support/atomic_file.hpp"

#ifndef QUIBEL_VERSION
#error "QUIBEL_VERSION must be defined by the build"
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

// A new file beside its destination that reaches the destination's name only by commit(); removed
// otherwise. Its name holds "..", which no manifest path may, so it never meets a bundle file.
class TempFile {
 public:
  // The destination's folder must exist.
  static Result<TempFile, IoError> beside(const fs::path& dest) {
    std::string name = (dest.parent_path() / (".." + dest.filename().string() + ".XXXXXX")).string();
    support::UniqueFd fd(::mkostemp(name.data(), O_CLOEXEC));
    if (!fd) return err(io_error_errno());
    return TempFile(std::move(name), std::move(fd));
  }
  TempFile(TempFile&& o) noexcept : path_(std::exchange(o.path_, {})), fd_(std::move(o.fd_)) {}
  TempFile& operator=(TempFile&&) = delete;
  TempFile(const TempFile&) = delete;
  ~TempFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  int fd() const { return fd_.get(); }

  // Replaces the file by a hard link to `old`, sharing its storage.
  bool link_from(const fs::path& old) {
    const std::string link = path_ + ".ln";
    if (::linkat(AT_FDCWD, old.c_str(), AT_FDCWD, link.c_str(), 0) != 0) return false;
    if (::rename(link.c_str(), path_.c_str()) != 0) {
      ::unlink(link.c_str());
      return false;
    }
    fd_.reset();
    return true;
  }
  Result<void, IoError> finish() {
    if (fd_ && ::close(fd_.release()) != 0) return err(io_error_errno());
    return {};
  }
  Result<void, IoError> commit(const fs::path& dest) {
    if (auto f = finish(); !f) return f;
    if (::rename(path_.c_str(), dest.c_str()) != 0) return err(io_error_errno());
    path_.clear();
    return {};
  }

 private:
  TempFile(std::string path, support::UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  std::string path_;
  support::UniqueFd fd_;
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

// One manifest entry on its way into staging. `state` is written by the thread that handles the
// entry and read by the one that reports progress; what it says is set before it.
struct Slot {
  enum class State { Pending, Ready, Placed, Failed };
  std::atomic<State> state{State::Pending};
  bool shared_path = false;     // another entry has this path: names are given in manifest order
  std::optional<TempFile> temp;  // Ready: the checked file, not yet under its name
  std::optional<Sha256> sha;
  std::optional<DownloadError> error;

  void fail(DownloadError e) {
    temp.reset();
    error = std::move(e);
    state.store(State::Failed, std::memory_order_release);
  }
  // The checked file in `temp` takes its name now, unless another entry shares it.
  void settle(const fs::path& dest) {
    if (shared_path) return state.store(State::Ready, std::memory_order_release);
    if (auto c = temp->commit(dest); !c) return fail(io_failure(c.error()));
    temp.reset();
    state.store(State::Placed, std::memory_order_release);
  }
};

// SHA-256 of a previous version's copy; none when it is not a plain file or cannot be read.
std::optional<std::string> old_copy_sha256(const fs::path& old) {
  support::UniqueFd in(::open(old.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  struct stat st {};
  if (!in || ::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return hash_stream(in.get(), -1, scratch());
}

// Takes over a previous version's copy that hashed right, sharing its storage where it can.
void take_over(const fs::path& old, const fs::path& dest, const std::string& expected, Slot& slot) {
  // The link goes straight to its name when no other entry can claim it; otherwise, and where
  // something already stands there, through a temporary name renamed over it.
  if (!slot.shared_path && ::linkat(AT_FDCWD, old.c_str(), AT_FDCWD, dest.c_str(), 0) == 0)
    return slot.state.store(Slot::State::Placed, std::memory_order_release);
  auto temp = TempFile::beside(dest);
  if (!temp) return;
  if (!temp->link_from(old)) {
    // No link across file systems or where links are refused: copy, checking the copy too.
    support::UniqueFd in(::open(old.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!in) return;
    auto copied = hash_stream(in.get(), temp->fd(), scratch());
    if (!copied || *copied != expected) return;
  }
  if (!temp->finish()) return;
  slot.temp.emplace(std::move(*temp));
  slot.settle(dest);
}

// Judges a finished transfer: the file is kept only when it arrived whole with its digest.
void finish_download(Slot& slot, Result<long, host::http::Error> r, const fs::path& dest, std::string_view url,
                     const BundleFile& entry) {
  if (!r) return slot.fail(slot.error ? std::move(*slot.error) : failure(Kind::Http, r.error().message));
  if (*r >= 400 && *r <= 599) return slot.fail(failure(Kind::Http, status_error(*r, url)));
  if (!slot.temp) {  // an empty body never reached the sink
    auto t = TempFile::beside(dest);
    if (!t) return slot.fail(io_failure(t.error()));
    slot.temp.emplace(std::move(*t));
  }
  if (auto f = slot.temp->finish(); !f) return slot.fail(io_failure(f.error()));
  std::string got = slot.sha->hex();
  std::string expected = lower_ascii(entry.sha256);
  if (got != expected) return slot.fail({Kind::IntegrityMismatch, {}, dest.string(), std::move(expected), std::move(got)});
  slot.settle(dest);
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
                                                const Progress& on_progress) {
  const StagingLease lease(staging_dir);
  if (auto made = support::create_dirs(staging_dir); !made) return err(failure(Kind::Io, made.error().message()));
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
    for (std::size_t i = 0; i < usable; ++i) slots[i].shared_path = uses[manifest.files[i].path] > 1;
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
      const std::string_view path = manifest.files[i].path;
      const std::size_t slash = path.rfind('/');
      auto [it, added] = folders.try_emplace(path.substr(0, slash == std::string_view::npos ? 0 : slash));
      rank_in_folder[i] = it->second.entries++;
      if (added && slash != std::string_view::npos) {
        // One mkdir where the parent stands already, the whole walk otherwise.
        const fs::path dir = dests[i].parent_path();
        if (::mkdir(dir.c_str(), 0700) != 0) {
          if (auto made = support::create_dirs(dir); !made) it->second.error = failure(Kind::Io, made.error().message());
        }
      }
      if (it->second.error) slots[i].fail(*it->second.error);
    }
  }

  if (previous_dir) {
    const Changed changed = changed_since.get();
    std::vector<std::size_t> unchanged;
    for (std::size_t i = 0; i < usable; ++i)
      if (slots[i].state == Slot::State::Pending && changed.count(&manifest.files[i]) == 0) unchanged.push_back(i);
    // Links are added a folder at a time (the kernel locks the folder), so the threads take the
    // folders in turn rather than one folder all together.
    std::stable_sort(unchanged.begin(), unchanged.end(),
                     [&](std::size_t a, std::size_t b) { return rank_in_folder[a] < rank_in_folder[b]; });
    // Each old copy is read and hashed, and taken over at once when it still hashes right.
    parallel_for(unchanged.size(), [&](std::size_t k) {
      const std::size_t i = unchanged[k];
      const fs::path old = *previous_dir / manifest.files[i].path;
      const auto digest = old_copy_sha256(old);
      if (!digest) return;
      std::string expected = lower_ascii(manifest.files[i].sha256);
      if (*digest == expected) return take_over(old, dests[i], expected, slots[i]);
      QLOG_WARN(kLog, "cached copy of {} failed integrity; re-downloading", old.string());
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
        if (auto c = s.temp->commit(dests[committed]); !c) {
          failed = io_failure(c.error());
          return false;
        }
        s.temp.reset();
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

  std::vector<host::http::Transfer> transfers;
  for (std::size_t i = 0; i < usable; ++i) {
    if (slots[i].state != Slot::State::Pending) continue;
    Slot& s = slots[i];
    s.sha.emplace();
    if (!s.sha->ok()) return err(failure(Kind::Io, "could not start SHA-256"));
    const fs::path& dest = dests[i];
    auto sink = [&s, &dest](std::string_view chunk) {
      if (!s.temp) {
        auto t = TempFile::beside(dest);
        if (!t) {
          s.error = io_failure(t.error());
          return false;
        }
        s.temp.emplace(std::move(*t));
      }
      s.sha->update(chunk);
      if (!write_all(s.temp->fd(), chunk)) {
        s.error = io_failure(io_error_errno());
        return false;
      }
      return true;
    };
    // On the transfer's own thread: checks the file and gives it its name.
    auto done = [&, i](Result<long, host::http::Error> r) {
      finish_download(slots[i], std::move(r), dests[i], urls[i], manifest.files[i]);
      return true;
    };
    const std::uint64_t cap = manifest.files[i].size;  // 0: the manifest gave no size
    transfers.push_back({{"GET", urls[i], {}, {}}, cap, std::move(sink), std::move(done)});
  }

  if (commit_ready()) client.run(transfers, commit_ready);
  if (!failed && !progress_threw) commit_ready();
  if (progress_threw) std::rethrow_exception(progress_threw);
  if (failed) return err(std::move(*failed));
  // Only a fault of the transfer loop itself stops it with files missing.
  if (committed < usable) return err(failure(Kind::Http, "transfers stopped before every file arrived"));
  if (refused) return err(std::move(*refused));

  auto text = manifest_text.get();
  if (!text) return err(failure(Kind::ManifestUrlInvalid, "write manifest: " + text.error().text()));
  if (auto w = write_cached_text(staging_dir, *text); !w)
    return err(failure(Kind::ManifestUrlInvalid, "write manifest: " + w.error().text()));
  return {};
}

}  // namespace quibel::bundle
