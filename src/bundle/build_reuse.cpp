// Taking over the previous version's copies of unchanged files: linked when the copy is the one
// this process checked, unchanged since, or when it still hashes right; copied where no link can
// be made.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "bundle/build.hpp"
#include "bundle/verified.hpp"
#include "bundle/work_pool.hpp"
#include "host/log.hpp"
#include "support/beneath.hpp"
#include "support/text.hpp"

namespace quibel::bundle::build {
namespace {

namespace fs = std::filesystem;

constexpr const char* kLog = "quibel_desktop_lib::bundle::download";

// A previous version's copy beneath its folder, opened without following a link and without
// waiting (a FIFO answers at once); none unless it is a regular file. `st` describes it.
std::optional<support::UniqueFd> open_old_copy(int previous, std::string_view path, struct stat& st) {
  auto fd = support::open_beneath(previous, path, O_RDONLY | O_NONBLOCK);
  if (!fd || ::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return std::move(*fd);
}

// Links the previous version's copy `name` of `old_folder` in beside it in `new_folder` when the
// very file linked is one this process checked (a link stands for itself, never for its target);
// else no link stays. Two calls, where opening the copy first takes four.
std::optional<VerifiedCopy> link_checked_copy(int old_folder, int new_folder, const std::string& name,
                                              const std::string& expected) {
  if (::linkat(old_folder, name.c_str(), new_folder, name.c_str(), 0) != 0) return std::nullopt;
  struct stat st {};
  if (::fstatat(new_folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
    if (auto known = known_verified(st, expected)) return known;
  ::unlinkat(new_folder, name.c_str(), 0);
  return std::nullopt;
}

// Takes over a previous version's copy `old` that hashed right (`checked`), sharing its storage
// where it can.
void take_over(const Plan& plan, int old, const VerifiedCopy& checked, const std::string& expected, Slot& slot) {
  support::UniqueFd holder;
  const int folder = plan.folder_fd(slot, holder);
  if (folder < 0) return;
  // The link goes straight to its name when no other entry can claim it; otherwise through a
  // temporary name given the file's name in manifest order.
  if (!slot.shared_path) {
    if (link_fd(old, folder, slot.name) == 0) {
      slot.verified = checked;
      return slot.state.store(Slot::State::Placed, std::memory_order_release);
    }
  } else if (auto linked = NewFile::link_of(folder, old)) {
    slot.verified = checked;
    slot.file.emplace(std::move(*linked));
    return slot.settle();
  }
  // No link across file systems or where links are refused: copy, checking the copy too.
  auto copy = NewFile::create(folder);
  if (!copy || ::lseek(old, 0, SEEK_SET) != 0) return;
  auto copied = hash_stream(old, copy->fd());
  if (!copied || *copied != expected) return;
  if (struct stat st {}; ::fstat(copy->fd(), &st) == 0) slot.verified = remember_verified(st, expected);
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
  // The previous version's folders, opened once, as the staging's are.
  std::vector<support::UniqueFd> previous_folders(plan.folders.size());
  for (std::size_t f = 0; f < plan.folders.size(); ++f) {
    if (!plan.folders[f].fd) continue;
    if (auto opened = support::open_folder_beneath(previous->get(), plan.folders[f].path)) previous_folders[f] = std::move(*opened);
  }
  parallel_for(unchanged.size(), [&](std::size_t k) {
    const std::size_t i = unchanged[k];
    const BundleFile& entry = plan.manifest.files[i];
    const std::string expected = support::ascii_lower(entry.sha256);
    const Folder& folder = plan.folders[slots[i].folder];
    const int old_folder = folder.path.empty() ? previous->get() : previous_folders[slots[i].folder].get();
    const int new_folder = folder.path.empty() ? plan.staging : folder.fd.get();
    if (!slots[i].shared_path && old_folder >= 0 && new_folder >= 0) {
      if (auto known = link_checked_copy(old_folder, new_folder, slots[i].name, expected)) {
        slots[i].verified = known;
        return slots[i].state.store(Slot::State::Placed, std::memory_order_release);
      }
    }
    struct stat st {};
    const auto old = open_old_copy(previous->get(), entry.path, st);
    if (!old) return;
    auto checked = known_verified(st, expected);
    if (!checked) {
      const auto digest = hash_stream(old->get());
      if (!digest) return;
      if (*digest != expected) {
        QLOG_WARN(kLog, "cached copy of {} failed integrity; re-downloading", (previous_dir / entry.path).string());
        return;
      }
      checked = remember_verified(st, expected);
      if (!checked) return;
    }
    take_over(plan, old->get(), *checked, expected, slots[i]);
  });
}

}  // namespace quibel::bundle::build
