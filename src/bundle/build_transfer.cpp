// The transfers of a build: each file's bytes gathered by its transfer, written, hashed and named on
// the pool by a few writer tasks that drain a queue, never on the transfer loops.
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <span>

#include "build.hpp"
#include "bundle/work_pool.hpp"
#include "support/fd_io.hpp"
#include "support/text.hpp"

namespace quibel::bundle::build {
namespace {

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

// The files of one run of the client on their way from the transfers to the staging folder.
class Transfers {
 public:
  Transfers(Plan& plan, const SizeLimits& limits, host::http::Client& client, const Commit& commit)
      : plan_(plan), limits_(limits), client_(client), commit_(commit) {}
  Transfers(const Transfers&) = delete;
  Transfers& operator=(const Transfers&) = delete;
  // Pool tasks use what this holds: none may outlive it.
  ~Transfers() { wait_for_writers(); }

  // Runs the transfers with `between` on the calling thread; returns once every transfer has ended
  // or was dropped and what the pool was handed is written.
  void run(std::span<host::http::Transfer> transfers, const std::function<bool()>& between) {
    client_.run(transfers, between);
    wait_for_writers();
  }

  // The transfer of entry `i`, capped at `cap` bytes.
  host::http::Transfer transfer_of(std::size_t i, std::uint64_t cap) {
    return {{"GET", plan_.slots[i].url, {}, {}},
            cap,
            [this, i](std::string_view chunk) { return receive(i, chunk); },
            [this, i](Result<long, host::http::Error> r) {
              const bool failed = !r || (*r >= 400 && *r <= 599);
              hand_on(i, std::move(r));
              if (failed) plan_.note_failure(i);
              return true;
            },
            [this, i] { return i < plan_.first_failed.load(); }};
  }

 private:
  // On the transfer's thread: counts the bytes against the limits and gathers them.
  bool receive(std::size_t i, std::string_view chunk) {
    Incoming& in = *plan_.slots[i].incoming;
    if (in.abort.load(std::memory_order_relaxed) || i > plan_.first_failed.load(std::memory_order_relaxed)) return false;
    if (plan_.downloaded.fetch_add(chunk.size()) + chunk.size() > limits_.version_bytes) {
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
    Incoming& in = *plan_.slots[i].incoming;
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
    Slot& s = plan_.slots[i];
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
        if (s.state.load(std::memory_order_acquire) == Slot::State::Failed) plan_.note_failure(i);
        break;
      }
    }
    // Only the file the committer waits for is worth waking it for; it passes the others anyway.
    // (The fence pairs with the committer's store: one of the two sees the other's news.)
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (i == commit_.next()) client_.wake();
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
    const int folder = plan_.folder_fd(s, holder);
    if (folder < 0) return err(io_error_errno());
    return NewFile::create(folder);
  }

  // The file is kept only when it arrived whole with its digest.
  void finish(std::size_t i, Result<long, host::http::Error> r) {
    Slot& s = plan_.slots[i];
    Incoming& in = *s.incoming;
    if (s.error) return s.fail(std::move(*s.error));
    if (!r) return s.fail(in.refusal ? std::move(*in.refusal) : failure(Kind::Http, r.error().message));
    if (*r >= 400 && *r <= 599) return s.fail(failure(Kind::Http, status_error(*r, s.url)));
    if (!s.file) {  // an empty body never reached the file
      auto f = new_file(s);
      if (!f) return s.fail(io_failure(f.error()));
      s.file.emplace(std::move(*f));
    }
    const BundleFile& entry = plan_.manifest.files[i];
    std::string got = in.sha.hex();
    std::string expected = support::ascii_lower(entry.sha256);
    if (got != expected)
      return s.fail(
          {Kind::IntegrityMismatch, {}, (plan_.staging_dir / entry.path).string(), std::move(expected), std::move(got)});
    s.settle();
  }

  void wait_for_writers() {
    std::unique_lock lock(writers_mutex_);
    writers_done_.wait(lock, [this] { return writers_ == 0; });
  }

  Plan& plan_;
  const SizeLimits& limits_;
  host::http::Client& client_;
  const Commit& commit_;
  std::mutex writers_mutex_;                  // guards writers_, to_write_, queued_, spare_
  std::condition_variable writers_done_, written_;
  std::size_t writers_ = 0;           // pool tasks writing files
  std::deque<std::size_t> to_write_;  // files with bytes or an end handed on, none writing them
  std::uint64_t queued_ = 0;          // bytes handed on and not yet written
  std::vector<std::string> spare_;
};

}  // namespace

Result<void, DownloadError> download(Plan& plan, host::http::Client& client, const SizeLimits& limits, Commit& commit,
                                     std::stop_token stop) {
  Transfers run(plan, limits, client, commit);
  // URLs only for the files that are fetched, from the base parsed once, on the pool.
  std::vector<std::size_t> fetched;
  for (std::size_t i = 0; i < plan.usable; ++i)
    if (plan.slots[i].state == Slot::State::Pending) fetched.push_back(i);
  std::vector<char> unresolved(fetched.size(), 0);
  parallel_for(fetched.size(), [&](std::size_t k) {
    auto url = plan.urls->url_for(plan.manifest.files[fetched[k]]);
    if (url) plan.slots[fetched[k]].url = std::move(*url);
    else unresolved[k] = 1;
  });
  std::vector<host::http::Transfer> transfers;
  for (std::size_t k = 0; k < fetched.size(); ++k) {
    const std::size_t i = fetched[k];
    if (unresolved[k]) {
      plan.refuse(i, failure(Kind::ManifestUrlInvalid, plan.manifest.files[i].path));
      break;
    }
    Slot& s = plan.slots[i];
    s.incoming = std::make_unique<Incoming>();
    if (!s.incoming->sha.ok()) return err(failure(Kind::Io, "could not start SHA-256"));
    // A declared size is only what the manifest says: a stale one neither cuts nor fails the file.
    transfers.push_back(run.transfer_of(i, limits.file_bytes));
  }
  commit.count_bytes();
  // A file that failed before the transfers (its folder, its copy) stops the later ones as well.
  for (std::size_t i = 0; i < plan.usable; ++i)
    if (plan.slots[i].state.load(std::memory_order_acquire) == Slot::State::Failed) plan.note_failure(i);
  if (commit.advance()) run.run(transfers, [&] { return !stop.stop_requested() && commit.advance(); });
  // Dropped transfers leave files missing; a build cut short by a stop says so, not what is missing.
  if (stop.stop_requested() && commit.next() < plan.usable) return err(failure(Kind::Stopped, {}));
  return commit.outcome();
}

}  // namespace quibel::bundle::build
