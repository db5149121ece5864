// Taking over the previous version's copies of unchanged files: each is read whole and hashed first,
// then linked where it can be, copied where no link can be made.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "build.hpp"
#include "bundle/work_pool.hpp"
#include "host/log.hpp"
#include "support/beneath.hpp"
#include "support/text.hpp"

namespace quibel::bundle::build {
namespace {

namespace fs = std::filesystem;

constexpr const char* kLog = "quibel_desktop_lib::bundle::download";

// A previous version's copy beneath its folder, opened without following a link and without
// waiting (a FIFO answers at once); none unless it is a regular file.
std::optional<support::UniqueFd> open_old_copy(int previous, std::string_view path) {
  auto fd = support::open_beneath(previous, path, O_RDONLY | O_NONBLOCK);
  struct stat st {};
  if (!fd || ::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return std::move(*fd);
}

// Takes over a previous version's copy `old` that hashed right, sharing its storage where it can.
void take_over(const Plan& plan, int old, const std::string& expected, Slot& slot) {
  support::UniqueFd holder;
  const int folder = plan.folder_fd(slot, holder);
  if (folder < 0) return;
  // The link goes straight to its name when no other entry can claim it; otherwise through a
  // temporary name given the file's name in manifest order.
  if (!slot.shared_path) {
    if (link_fd(old, folder, slot.name) == 0) {
      return slot.state.store(Slot::State::Placed, std::memory_order_release);
    }
  } else if (auto linked = NewFile::link_of(folder, old)) {
    slot.file.emplace(std::move(*linked));
    return slot.settle();
  }
  // No link across file systems or where links are refused: copy, checking the copy too.
  auto copy = NewFile::create(folder);
  if (!copy || ::lseek(old, 0, SEEK_SET) != 0) return;
  auto copied = hash_stream(old, copy->fd());
  if (!copied || *copied != expected) return;
  slot.file.emplace(std::move(*copy));
  slot.settle();
}

}  // namespace

// The threads take the folders in turn, since links are added a folder at a time (the kernel
// locks the folder).
void reuse_previous(Plan& plan, const fs::path& previous_dir, const std::unordered_set<const BundleFile*>& changed) {
  auto previous = support::open_folder(previous_dir);
  if (!previous) return;
  std::vector<Slot>& slots = plan.slots;
  std::vector<std::size_t> unchanged;
  for (std::size_t i = 0; i < plan.usable; ++i)
    if (slots[i].state == Slot::State::Pending && changed.count(&plan.manifest.files[i]) == 0) unchanged.push_back(i);
  std::stable_sort(unchanged.begin(), unchanged.end(),
                   [&](std::size_t a, std::size_t b) { return slots[a].rank_in_folder < slots[b].rank_in_folder; });
  parallel_for(unchanged.size(), [&](std::size_t k) {
    const std::size_t i = unchanged[k];
    const BundleFile& entry = plan.manifest.files[i];
    const std::string expected = support::ascii_lower(entry.sha256);
    const auto old = open_old_copy(previous->get(), entry.path);
    if (!old) return;
    // Hashed every time: a copy can change in place with its size and time kept.
    const auto digest = hash_stream(old->get());
    if (!digest) return;
    if (*digest != expected) {
      QLOG_WARN(kLog, "cached copy of {} failed integrity; re-downloading", (previous_dir / entry.path).string());
      return;
    }
    take_over(plan, old->get(), expected, slots[i]);
  });
}

}  // namespace quibel::bundle::build
