// The plan of a build: every path checked before anything is fetched, the URLs' base parsed once,
// and each folder of the staging made once.
#include <algorithm>
#include <unordered_map>

#include "build.hpp"
#include "support/beneath.hpp"

namespace quibel::bundle::build {
namespace {

// Files from the first refused entry on are never fetched, and its error is reported once the
// files before it are in place.
void check_entries(Plan& plan, std::string_view manifest_url) {
  const Manifest& manifest = plan.manifest;
  const std::size_t total = manifest.files.size();
  // Starts with every entry usable; a refusal lowers it. With five files and the third unsafe,
  // refuse(2) leaves usable at 2, so only the first two are fetched.
  plan.usable = total;
  for (std::size_t i = 0; i < total; ++i) {
    if (!is_safe_path(manifest.files[i].path)) {
      plan.refuse(i, failure(Kind::PathTraversal, manifest.files[i].path));
      break;
    }
  }
  // URLs are parsed only when some entry is usable; if they fail to parse, refuse(0) leaves
  // nothing usable.
  if (plan.usable > 0) {
    auto urls = FileUrls::of(manifest, manifest_url);
    if (urls) plan.urls.emplace(std::move(*urls));
    else plan.refuse(0, failure(Kind::ManifestUrlInvalid, manifest.files[0].path));
  }
  plan.slots = std::vector<Slot>(plan.usable);
  std::unordered_map<std::string_view, std::size_t> uses;
  // Counts each path among the usable entries. A path named twice, say "a/x", marks both slots as
  // shared.
  for (std::size_t i = 0; i < plan.usable; ++i) ++uses[manifest.files[i].path];
  for (std::size_t i = 0; i < plan.usable; ++i) {
    const std::string_view path = manifest.files[i].path;
    const std::size_t slash = path.rfind('/');
    plan.slots[i].shared_path = uses[path] > 1;
    // The slot's name is the last component: "a/b/c.txt" gives "c.txt", and "top.txt" stays as it
    // is.
    plan.slots[i].name = std::string(path.substr(slash == std::string_view::npos ? 0 : slash + 1));
  }
}

// Each folder once; every entry under one that cannot be made fails with it.
void make_folders(Plan& plan) {
  std::unordered_map<std::string_view, std::size_t> index;
  std::unordered_map<std::size_t, std::size_t> entries_in_folder;
  for (std::size_t i = 0; i < plan.usable; ++i) {
    const std::string_view path = plan.manifest.files[i].path;
    const std::size_t slash = path.rfind('/');
    const std::string_view folder = path.substr(0, slash == std::string_view::npos ? 0 : slash);
    // A top-level file has the empty folder "", which stands for the staging folder itself and is
    // never opened.
    auto [it, added] = index.try_emplace(folder, plan.folders.size());
    if (added) {
      Folder f{folder, {}, {}};
      if (!folder.empty()) {
        auto made = support::open_folder_beneath(plan.staging, folder, true);
        if (!made) f.error = errno_failure(made.error());
        else if (index.size() <= kMaxHeldFolders) f.fd = std::move(*made);
      }
      plan.folders.push_back(std::move(f));
    }
    Slot& s = plan.slots[i];
    s.folder = it->second;
    // Counts entries per folder in manifest order (0, 1, 2, ...), which reuse_previous sorts by.
    s.rank_in_folder = entries_in_folder[s.folder]++;
    if (plan.folders[s.folder].error) s.fail(*plan.folders[s.folder].error);
  }
}

}  // namespace

// The state is stored last with release, so a thread that acquires Failed also sees the error.
void Slot::fail(DownloadError e) {
  file.reset();
  error = std::move(e);
  state.store(State::Failed, std::memory_order_release);
}

void Slot::settle() {
  if (shared_path) {
    // A shared path is parked and left Ready; Commit::advance places it in manifest order.
    if (auto p = file->park(); !p) return fail(io_failure(p.error()));
    return state.store(State::Ready, std::memory_order_release);
  }
  if (auto c = file->place(name); !c) return fail(io_failure(c.error()));
  file.reset();
  state.store(State::Placed, std::memory_order_release);
}

void Plan::refuse(std::size_t i, DownloadError e) {
  // Keeps the earliest refusal. usable 7 then refuse(3) gives 3; a later refuse(5) is ignored.
  if (i >= usable && refused) return;
  usable = std::min(usable, i);
  refused = std::move(e);
}

void Plan::note_failure(std::size_t i) {
  std::size_t first = first_failed.load();
  // On failure, compare_exchange_weak reloads `first`, so the loop stops once i is no lower.
  while (i < first && !first_failed.compare_exchange_weak(first, i)) {
  }
}

// Returns -1 on failure. Any fd it opens lives in `holder`, which the caller must keep alive while
// using the result.
int Plan::folder_fd(const Slot& s, support::UniqueFd& holder) const {
  const Folder& f = folders[s.folder];
  if (f.path.empty()) return staging;
  if (f.fd) return f.fd.get();
  auto opened = support::open_folder_beneath(staging, f.path);
  if (!opened) return -1;
  holder = std::move(*opened);
  return holder.get();
}

void plan_entries(Plan& plan, std::string_view manifest_url) {
  check_entries(plan, manifest_url);
  // check_entries must run first, since it sets `usable` and the slots that make_folders fills.
  make_folders(plan);
}

}  // namespace quibel::bundle::build
