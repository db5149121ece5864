#include "bundle/current.hpp"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>

#include "bundle/cache.hpp"
#include "bundle/manifest.hpp"
#include "support/beneath.hpp"

namespace quibel::bundle {
namespace {

namespace fs = std::filesystem;

// Which copy of a file was read: a rewrite in place changes its size or time, a replacement its inode.
// The time in its two parts: a count of nanoseconds overflows for times far from now.
struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  time_t mtime_sec = 0;
  long mtime_nsec = 0;
  bool operator==(const FileStamp&) const = default;
};

std::optional<FileStamp> stamp_of(const struct stat& st) {
  return FileStamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

std::optional<FileStamp> stamp_at(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return stamp_of(st);
}

// The folder itself, not what it holds: its name may have been given to another folder.
std::optional<std::pair<dev_t, ino_t>> folder_at(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
  return std::pair{st.st_dev, st.st_ino};
}

// A record as read from disk, with what it was read from.
struct Loaded : PublishedCurrent {
  std::optional<FileStamp> manifest_stamp;
  std::optional<std::pair<dev_t, ino_t>> folder_id;
};

std::atomic<std::uint64_t> g_next_stamp{1};

std::mutex& registry_mutex() {
  static std::mutex m;
  return m;
}

std::map<std::string, std::weak_ptr<CurrentView>>& registry() {
  static std::map<std::string, std::weak_ptr<CurrentView>> r;
  return r;
}

std::string key_of(const fs::path& root) {
  std::error_code ec;
  fs::path p = fs::absolute(root, ec);
  return (ec ? root : p).lexically_normal().string();
}

constexpr std::uint32_t kWatched = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE | IN_MODIFY |
                                   IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;

}  // namespace

// inotify on the cache root (for "current.json"), on "versions" (for the folder the pointer names
// appearing or going) and on the published version's folder (for its ".manifest.json"); the kernel
// queues an event before the changing call returns, so a request made after a change always sees
// its news.
struct CurrentView::Monitor {
  support::UniqueFd fd;
  int root_watch = -1;
  int versions_watch = -1;  // a version folder appearing or going: the one a stand-in is served for
  std::atomic<int> version_watch{-1};
  std::atomic<bool> blind{false};  // a folder is named that cannot be watched (yet)
  fs::path watched_dir;            // guarded by the view's mutex

  void watch_version(const fs::path& dir) {
    if (dir == watched_dir && !blind) return;
    if (const int old = version_watch.exchange(-1); old >= 0) ::inotify_rm_watch(fd.get(), old);
    watched_dir = dir;
    if (!dir.empty()) version_watch = ::inotify_add_watch(fd.get(), dir.c_str(), kWatched);
    blind = !dir.empty() && version_watch < 0;
  }

  // Reads what is queued; true when any of it may concern the published version. A pointer to a
  // folder that does not exist (yet) cannot be watched: it is checked every time.
  bool drain() {
    alignas(inotify_event) char buf[4096];
    bool relevant = blind.load();
    for (;;) {
      const ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n <= 0) return relevant || (n < 0 && errno != EAGAIN && errno != EINTR);
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        const std::string_view name = e->len != 0 ? std::string_view(e->name) : std::string_view();
        if (e->mask & IN_Q_OVERFLOW) relevant = true;
        else if (e->wd == root_watch) relevant |= name.empty() || name == "current.json" || name == "versions";
        else if (e->wd == versions_watch) relevant = true;
        else if (e->wd == version_watch.load()) relevant |= name.empty() || name == kCachedManifestName;
      }
    }
  }
};

std::shared_ptr<CurrentView> CurrentView::of(const fs::path& root) {
  std::lock_guard lock(registry_mutex());
  auto& slot = registry()[key_of(root)];
  if (auto held = slot.lock()) return held;
  auto view = std::make_shared<CurrentView>(root);
  slot = view;
  for (auto it = registry().begin(); it != registry().end();) it = it->second.expired() ? registry().erase(it) : ++it;
  return view;
}

std::shared_ptr<CurrentView> CurrentView::find(const fs::path& root) {
  std::lock_guard lock(registry_mutex());
  auto it = registry().find(key_of(root));
  return it == registry().end() ? nullptr : it->second.lock();
}

CurrentView::CurrentView(fs::path root) : root_(std::move(root)) {}
CurrentView::~CurrentView() = default;

std::shared_ptr<const PublishedCurrent> CurrentView::cached() const {
  // The last record this thread saw, while it is still the one stored: no lock on the hot path.
  struct Seen {
    std::uint64_t stamp = 0;
    std::shared_ptr<const PublishedCurrent> record;
  };
  thread_local Seen seen;
  const std::uint64_t now = stamp_.load(std::memory_order_acquire);
  if (now != 0 && seen.stamp == now) return seen.record;
  std::lock_guard lock(mutex_);
  seen.stamp = stamp_.load(std::memory_order_relaxed);
  seen.record = record_;
  return seen.record;
}

void CurrentView::ensure_loaded() {
  if (loaded_.load(std::memory_order_acquire)) return;
  std::lock_guard lock(mutex_);
  if (loaded_.load(std::memory_order_relaxed)) return;
  // The watch comes first, so a change made while the disk is read is reported afterwards.
  if (support::UniqueFd fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)); fd) {
    auto m = std::make_unique<Monitor>();
    m->root_watch = ::inotify_add_watch(fd.get(), root_.c_str(), kWatched);
    m->versions_watch = ::inotify_add_watch(fd.get(), (root_ / "versions").c_str(), kWatched);
    m->fd = std::move(fd);
    if (m->root_watch >= 0) monitor_ = std::move(m);
  }
  reload_locked(false);
  loaded_.store(true, std::memory_order_release);
}

bool CurrentView::changes_pending() {
  if (!monitor_) return true;  // no monitor: the disk is checked on every request
  // The time is taken before the reading, so whatever was queued before it is read then: a
  // request kOthersSeenWithin after a change either reads the monitor itself or follows a reading
  // that saw the change. Of requests at the same moment, one reads.
  const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::steady_clock::now().time_since_epoch()).count();
  std::int64_t last = monitor_read_at_.load(std::memory_order_relaxed);
  if (last != 0 && now - last < std::chrono::nanoseconds(kOthersSeenWithin).count()) return false;
  if (!monitor_read_at_.compare_exchange_strong(last, now, std::memory_order_relaxed)) return false;
  return monitor_->drain();
}

std::shared_ptr<const PublishedCurrent> CurrentView::get() {
  ensure_loaded();
  if (changes_pending() || dirty_.load(std::memory_order_relaxed)) {
    if (switching_.load() > 0) {
      dirty_ = true;  // this process is switching; publish() brings the news
    } else {
      std::lock_guard lock(mutex_);
      dirty_ = false;
      reload_locked(true);
    }
  }
  return cached();
}

void CurrentView::begin_switch() { ++switching_; }

void CurrentView::abandon_switch() {
  dirty_ = true;
  --switching_;
}

void CurrentView::publish() {
  {
    std::lock_guard lock(mutex_);
    // Before the first reading, that reading finds the new pointer itself.
    if (loaded_.load(std::memory_order_relaxed)) reload_locked(false);
  }
  dirty_ = true;  // the events of the switch itself are checked once more, cheaply
  --switching_;
}

void CurrentView::store_locked(std::shared_ptr<const PublishedCurrent> record) {
  record_ = std::move(record);
  stamp_.store(g_next_stamp.fetch_add(1), std::memory_order_release);
}

// Reads the pointer and, unless `pointer_only` finds the stored record still right, the version's
// folder and manifest. Every inconsistency reads as no current version, as in load_current.
void CurrentView::reload_locked(bool pointer_only) {
  const auto* had = static_cast<const Loaded*>(record_.get());
  // The pointer is read back even after this process wrote it: one written since by another
  // writer is the newer.
  auto version = current_version_of(root_);
  if (!version || !*version) {
    if (record_ || stamp_ == 0) store_locked(nullptr);
    if (monitor_) monitor_->watch_version({});
    return;
  }
  const fs::path dir = root_ / "versions" / **version;
  if (monitor_) monitor_->watch_version(dir);
  if (pointer_only && had != nullptr && had->version == **version && had->manifest_stamp &&
      had->manifest_stamp == stamp_at(dir / kCachedManifestName) && had->folder_id == folder_at(dir))
    return;
  auto fresh = std::make_shared<Loaded>();
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return store_locked(nullptr);
  fresh->manifest_stamp = stamp_at(dir / kCachedManifestName);
  // Remembered from the boot's reading of the same file in this process, not parsed again.
  auto manifest = read_cached_head(dir);
  if (!manifest || !*manifest) return store_locked(nullptr);
  fresh->version = std::move(**version);
  fresh->dir = dir;
  fresh->entrypoint = std::move((*manifest)->entrypoint);
  fresh->folder_id = folder_at(dir);
  if (auto folder = support::open_folder(dir)) fresh->folder = std::move(*folder);
  store_locked(std::move(fresh));
}

}  // namespace quibel::bundle
