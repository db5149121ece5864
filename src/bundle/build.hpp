// One build of a version folder (materialize_version), in its phases, each a unit of its own:
//   plan      (build_plan.cpp)      every entry checked and its folder made before anything is fetched
//   reuse     (build_reuse.cpp)     unchanged files taken over from the previous version
//   transfer  (build_transfer.cpp)  the other files fetched, then written and checked on the pool
//   commit    (build_commit.cpp)    the files counted in manifest order, the manifest written last
// They share the Plan: the manifest's entries and what became of each. Every phase runs on the
// calling thread and hands its file work to the bundle's pool (work_pool.hpp).
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "bundle/digest.hpp"
#include "bundle/download.hpp"
#include "file_urls.hpp"
#include "bundle/io_error.hpp"
#include "bundle/manifest.hpp"
#include "new_file.hpp"
#include "host/http.hpp"
#include "support/result.hpp"
#include "support/unique_fd.hpp"

namespace quibel::bundle::build {

using Kind = DownloadError::Kind;

DownloadError failure(Kind kind, std::string detail);
DownloadError io_failure(const IoError& e);
// The file system's own error as the build's Io error.
DownloadError errno_failure(int e);
std::string status_error(long status, std::string_view url);
// The refusals of safe_join; the joined path is built only where it is needed.
bool is_safe_path(std::string_view path);

// Folders of the staging held open during a build; deeper trees open theirs as needed.
inline constexpr std::size_t kMaxHeldFolders = 256;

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
  std::size_t folder = 0;       // index into the plan's folders
  std::size_t rank_in_folder = 0;
  std::string name;             // the entry's file name in its folder
  std::optional<NewFile> file;  // being written, or (Ready) checked and not yet under its name
  std::optional<DownloadError> error;
  std::string url;
  std::unique_ptr<Incoming> incoming;  // downloads only

  void fail(DownloadError e);
  // The checked file takes its name now, unless another entry shares it.
  void settle();
};

// A folder of the staging ("" at its top) with the entries under it.
struct Folder {
  std::string_view path;
  support::UniqueFd fd;  // held while few enough folders; else opened when needed
  std::optional<DownloadError> error;
};

// The manifest's entries and what became of each, shared by the phases.
struct Plan {
  Plan(const Manifest& m, const std::filesystem::path& dir, int fd) : manifest(m), staging_dir(dir), staging(fd) {}

  const Manifest& manifest;
  const std::filesystem::path& staging_dir;
  const int staging;  // the staging folder, open

  std::size_t usable = 0;  // entries before the first refused one
  std::optional<DownloadError> refused;
  std::optional<FileUrls> urls;
  std::vector<Slot> slots;
  std::vector<Folder> folders;
  // The first entry in manifest order known to have failed; past the end while none has.
  std::atomic<std::size_t> first_failed{static_cast<std::size_t>(-1)};
  std::atomic<std::uint64_t> downloaded{0};  // bytes arrived, all transfers together

  // Entries from `i` on are not fetched; `e` is reported once the files before them are in place.
  void refuse(std::size_t i, DownloadError e);
  // Any thread: entry `i` failed. The build fails with the first failure in manifest order, so the
  // files before it go on; those after it stop where they are, and none of them starts.
  void note_failure(std::size_t i);
  // The descriptor of a slot's folder: the held one, or one opened into `holder`; -1 on failure.
  int folder_fd(const Slot& s, support::UniqueFd& holder) const;
};

// Checks every entry's path and the URLs' base, and makes each folder once.
void plan_entries(Plan& plan, std::string_view manifest_url);

// Takes over the previous version's copies of the entries not in `changed`.
void reuse_previous(Plan& plan, const std::filesystem::path& previous_dir,
                    const std::unordered_set<const BundleFile*>& changed);

// Counts the files in place in manifest order, names those that share a path, reports progress in
// files and bytes, and at the end writes the manifest. Runs on the calling thread only.
class Commit {
 public:
  Commit(Plan& plan, const Progress& on_progress, const ByteProgress& on_bytes)
      : plan_(plan), on_progress_(on_progress), on_bytes_(on_bytes) {}

  // Before the transfers: the bytes the manifest declares, and those of the entries already in
  // place (taken over), count from now on.
  void count_bytes();
  // Commits what is in place; false once a failure ends the build.
  bool advance();
  // Thread: any. The entry the commit waits for.
  std::size_t next() const { return committed_.load(); }
  // Once every file has been handled: the build's failure, if any. A progress callback's exception
  // is thrown again.
  Result<void, DownloadError> outcome();
  // Writes the manifest into the very folder just checked, whole or not at all, and remembers it
  // as the content of that file (`copy`, the manifest itself).
  Result<void, DownloadError> write_manifest(const Result<std::string, ManifestError>& text,
                                             std::shared_ptr<const Manifest> copy);

 private:
  // Runs a caller's callback; one that throws ends the build, and its exception reaches the caller.
  bool call_back(const std::function<void()>& f);
  // The bytes taken over and arrived, when they changed since the last report.
  void report_bytes();
  Result<void, DownloadError> check_staging() const;

  Plan& plan_;
  const Progress& on_progress_;
  const ByteProgress& on_bytes_;
  std::atomic<std::size_t> committed_{0};  // written by the calling thread only
  std::uint64_t declared_bytes_ = 0;       // of every entry
  std::uint64_t taken_over_bytes_ = 0;     // declared sizes of the entries reused
  std::optional<std::uint64_t> reported_bytes_;
  std::optional<DownloadError> failed_;
  std::exception_ptr progress_threw_;
};

// Fetches every entry still pending, up to the client's parallel limit at once, while `commit`
// advances; gives its outcome, or Stopped once `stop` cut it short.
Result<void, DownloadError> download(Plan& plan, host::http::Client& client, const SizeLimits& limits, Commit& commit,
                                     std::stop_token stop);

}  // namespace quibel::bundle::build
