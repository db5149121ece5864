// Copies of bundle files checked against their digest, by inode: device, inode, size, modification
// time and digest of each file a build placed. The record lives in this process and in a private file
// of the cache that every build rewrites with its files. It never stands in for a hash: a copy can
// change in place with its size and time kept (bit rot, a restore that keeps times), so a previous
// version's copy is read and hashed whole before it is taken over, whatever the record says.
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
// recorded, none for anything but a regular file with a 64-letter digest and a modification time
// that nanoseconds since 1970 can hold.
std::optional<VerifiedCopy> remember_verified(const struct stat& st, std::string_view sha256);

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
