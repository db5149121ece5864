// The current version as the `app` handler sees it, kept in memory per cache root. A version made
// current in this process is published at once by set_current (read and parsed on the caller's
// thread, a worker); "current.json" stays the source of truth for other processes, whose changes a
// file monitor reports, so a request neither reads the pointer nor takes a lock. The monitor is read
// at most every kOthersSeenWithin, not on every request: a request made that long after another
// process's change is served from what the change left.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "support/unique_fd.hpp"

namespace quibel::bundle {

struct PublishedCurrent {
  std::string version;
  std::filesystem::path dir;
  std::string entrypoint;  // of its manifest, which was checked whole; no file list is held
  support::UniqueFd folder;  // `dir`, opened without following a link; files open beneath it
};

class CurrentView {
 public:
  // Another process's change of the pointer or of the served manifest shows on the requests made
  // this long after it; the monitor is read no more often than that.
  static constexpr std::chrono::milliseconds kOthersSeenWithin{10};

  // The view of the cache at `root`, made on first use and shared while anyone holds it. It reads
  // the disk at its first request, after the boot read the current version: the manifest head the
  // boot read is the one it serves (read_cached_head), never parsed twice at a start.
  static std::shared_ptr<CurrentView> of(const std::filesystem::path& root);
  // The view of `root` if one is held, else null.
  static std::shared_ptr<CurrentView> find(const std::filesystem::path& root);

  explicit CurrentView(std::filesystem::path root);
  ~CurrentView();
  CurrentView(const CurrentView&) = delete;
  CurrentView& operator=(const CurrentView&) = delete;

  // Thread: any. The current version; null when there is none or the cache cannot be read.
  std::shared_ptr<const PublishedCurrent> get();

  // Thread: any. Brackets a change of "current.json" by this process: in between, the monitor's
  // news of the change is left for publish() instead of being read on a request's thread.
  void begin_switch();
  // Publishes the version the pointer names now, read from its folder on the calling thread; ends
  // begin_switch().
  void publish();
  // Ends begin_switch() when the pointer was not changed after all.
  void abandon_switch();

 private:
  struct Monitor;

  std::shared_ptr<const PublishedCurrent> cached() const;
  bool changes_pending();
  void reload_locked(bool pointer_only);
  void store_locked(std::shared_ptr<const PublishedCurrent> record);
  void ensure_loaded();

  const std::filesystem::path root_;
  mutable std::mutex mutex_;  // guards record_, monitor_ and every reading of the disk
  std::shared_ptr<const PublishedCurrent> record_;
  std::unique_ptr<Monitor> monitor_;  // none where the system gives no file monitor
  std::atomic<std::uint64_t> stamp_{0};  // process-wide unique per stored record; 0 before the first
  std::atomic<bool> loaded_{false};
  std::atomic<bool> dirty_{false};       // news seen and not yet acted on
  std::atomic<int> switching_{0};
  std::atomic<std::int64_t> monitor_read_at_{0};  // steady clock in ns; 0 before the first reading
};

}  // namespace quibel::bundle
