// Copies of bundle files checked against their digest, by inode: a previous version's copy whose
// device, inode, size and modification time are those recorded when it was checked is taken over
// without being read again, so a re-sync costs the same whatever the bytes of the unchanged files.
// The change time is not part of it: every link and unlink of a shared file (each build and prune
// makes some) moves it. The record lives in this process and, so that a new process trusts what an
// earlier one checked, in a private file of the cache that every build rewrites with its files.
#pragma once

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

namespace quibel::bundle {

// One checked file: what identifies its bytes, and their SHA-256 as small hexadecimal letters.
struct VerifiedCopy {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::array<char, 64> sha256{};
};

// Thread: any. Records that the file `st` describes holds `sha256` (small letters); gives what was
// recorded, none for anything but a regular file and a 64-letter digest.
std::optional<VerifiedCopy> remember_verified(const struct stat& st, std::string_view sha256);
// Thread: any. The record of the file `st` describes when it is unchanged since it was recorded
// with `sha256`.
std::optional<VerifiedCopy> known_verified(const struct stat& st, std::string_view sha256);

// The record file of the cache at `root`, and the start of the names it has while it is written.
std::filesystem::path verified_record_path(const std::filesystem::path& root);
inline constexpr std::string_view kVerifiedRecordTemp = ".verified-copies.tmp.";
// Thread: any. Adds the record file of the cache at `root` to this process's record, unless this
// process read or wrote that very file last. A file that is torn, foreign (not a regular file of
// this user, or not in this format) or unreadable is ignored; the next build replaces it.
void load_verified_record(const std::filesystem::path& root);
// Thread: any. Replaces the record file of the cache at `root` with `copies`, through a rename; a
// failure only leaves the old file (or none), which costs the next new process a hashing.
void store_verified_record(const std::filesystem::path& root, std::span<const VerifiedCopy> copies);

}  // namespace quibel::bundle
