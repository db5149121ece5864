#include "bundle/verified.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "bundle/digest.hpp"
#include "bundle/random_name.hpp"
#include "support/fd_io.hpp"
#include "support/unique_fd.hpp"

namespace quibel::bundle {
namespace {

namespace fs = std::filesystem;

struct Key {
  std::uint64_t dev;
  std::uint64_t ino;
  bool operator==(const Key&) const = default;
};
struct KeyHash {
  std::size_t operator()(const Key& k) const { return std::hash<std::uint64_t>()(k.ino * 0x9E3779B97F4A7C15ull ^ k.dev); }
};
struct Entry {
  std::int64_t size;
  std::int64_t mtime_ns;
  std::array<char, 64> sha256;
};

// Far more than the files of the few versions a cache holds; past it the table starts again.
constexpr std::size_t kMaxEntries = 200'000;

std::mutex& table_mutex() {
  static std::mutex m;
  return m;
}
std::unordered_map<Key, Entry, KeyHash>& table() {
  static std::unordered_map<Key, Entry, KeyHash> t;
  return t;
}

std::int64_t mtime_ns(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

std::optional<std::array<char, 64>> digest_of(std::string_view sha256) {
  if (sha256.size() != 64) return std::nullopt;
  std::array<char, 64> out{};
  for (std::size_t i = 0; i < 64; ++i) {
    const char c = sha256[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
    out[i] = c;
  }
  return out;
}

// The record file: a header, fixed-size entries, and the SHA-256 of both as 64 small letters. Only
// a file of exactly that shape, whose digest is right, is read.
constexpr std::string_view kRecordName = ".verified-copies";
constexpr char kMagic[8] = {'Q', 'B', 'V', 'E', 'R', 'I', 'F', '1'};
constexpr std::uint32_t kByteOrder = 0x01020304;  // a file written on another kind of machine is foreign
struct FileHeader {
  char magic[8];
  std::uint32_t byte_order;
  std::uint32_t count;
};
struct FileEntry {
  std::uint64_t dev;
  std::uint64_t ino;
  std::int64_t size;
  std::int64_t mtime_ns;
  unsigned char sha256[32];
};
static_assert(sizeof(FileHeader) == 16 && sizeof(FileEntry) == 64);
constexpr std::size_t kTrailer = 64;

int nibble(char c) { return c <= '9' ? c - '0' : c - 'a' + 10; }
constexpr char kHex[] = "0123456789abcdef";

// The record file read or written last by this process, per cache root, by the file it is.
struct FileStamp {
  dev_t dev;
  ino_t ino;
  off_t size;
  std::int64_t mtime_ns;
  bool operator==(const FileStamp&) const = default;
};
FileStamp file_stamp(const struct stat& st) { return {st.st_dev, st.st_ino, st.st_size, mtime_ns(st)}; }
std::mutex& seen_mutex() {
  static std::mutex m;
  return m;
}
std::map<std::string, FileStamp>& seen_records() {
  static std::map<std::string, FileStamp> m;
  return m;
}

std::string key_of(const fs::path& root) { return root.lexically_normal().string(); }

// The entries of a record file's bytes; none unless the whole file is right.
std::optional<std::vector<FileEntry>> parse_record(std::string_view bytes) {
  if (bytes.size() < sizeof(FileHeader) + kTrailer) return std::nullopt;
  FileHeader h{};
  std::memcpy(&h, bytes.data(), sizeof h);
  if (std::memcmp(h.magic, kMagic, sizeof kMagic) != 0 || h.byte_order != kByteOrder || h.count > kMaxEntries)
    return std::nullopt;
  const std::size_t body = sizeof(FileHeader) + std::size_t{h.count} * sizeof(FileEntry);
  if (bytes.size() != body + kTrailer) return std::nullopt;
  Sha256 sha;
  if (!sha.ok()) return std::nullopt;
  sha.update(bytes.substr(0, body));
  if (sha.hex() != bytes.substr(body)) return std::nullopt;
  std::vector<FileEntry> entries(h.count);
  if (h.count > 0) std::memcpy(entries.data(), bytes.data() + sizeof(FileHeader), entries.size() * sizeof(FileEntry));
  return entries;
}

struct Record {
  FileStamp stamp;
  std::vector<FileEntry> entries;
};

// The record file of the cache at `root`, read strictly; none when it is missing, torn or foreign,
// and when it is the file `unless` describes.
std::optional<Record> read_record(const fs::path& root, const std::optional<FileStamp>& unless = std::nullopt) {
  support::UniqueFd fd(::open(verified_record_path(root).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return std::nullopt;
  const std::size_t most = sizeof(FileHeader) + kMaxEntries * sizeof(FileEntry) + kTrailer;
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > most) return std::nullopt;
  if (unless && *unless == file_stamp(st)) return std::nullopt;
  std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::pread(fd.get(), bytes.data() + got, bytes.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    got += static_cast<std::size_t>(n);
  }
  auto entries = parse_record(bytes);
  if (!entries) return std::nullopt;
  return Record{file_stamp(st), std::move(*entries)};
}

}  // namespace

std::optional<VerifiedCopy> remember_verified(const struct stat& st, std::string_view sha256) {
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  const auto digest = digest_of(sha256);
  if (!digest) return std::nullopt;
  std::lock_guard lock(table_mutex());
  if (table().size() >= kMaxEntries) table().clear();
  table()[Key{st.st_dev, st.st_ino}] = Entry{st.st_size, mtime_ns(st), *digest};
  return VerifiedCopy{st.st_dev, st.st_ino, st.st_size, mtime_ns(st), *digest};
}

std::optional<VerifiedCopy> known_verified(const struct stat& st, std::string_view sha256) {
  if (!S_ISREG(st.st_mode) || sha256.size() != 64) return std::nullopt;
  std::lock_guard lock(table_mutex());
  const auto it = table().find(Key{st.st_dev, st.st_ino});
  if (it == table().end() || it->second.size != st.st_size || it->second.mtime_ns != mtime_ns(st) ||
      std::string_view(it->second.sha256.data(), 64) != sha256)
    return std::nullopt;
  return VerifiedCopy{st.st_dev, st.st_ino, st.st_size, it->second.mtime_ns, it->second.sha256};
}

fs::path verified_record_path(const fs::path& root) { return root / kRecordName; }

void load_verified_record(const fs::path& root) {
  std::optional<FileStamp> known;
  {
    std::lock_guard lock(seen_mutex());
    if (const auto it = seen_records().find(key_of(root)); it != seen_records().end()) known = it->second;
  }
  auto record = read_record(root, known);
  if (!record) return;
  {
    std::lock_guard lock(table_mutex());
    if (table().size() + record->entries.size() > kMaxEntries) table().clear();
    for (const FileEntry& e : record->entries) {
      Entry in{e.size, e.mtime_ns, {}};
      for (std::size_t i = 0; i < 32; ++i) {
        in.sha256[2 * i] = kHex[e.sha256[i] >> 4];
        in.sha256[2 * i + 1] = kHex[e.sha256[i] & 15];
      }
      // What this process checked itself is the newer news.
      table().try_emplace(Key{e.dev, e.ino}, in);
    }
  }
  std::lock_guard lock(seen_mutex());
  seen_records()[key_of(root)] = record->stamp;
}

void store_verified_record(const fs::path& root, std::span<const VerifiedCopy> copies) {
  std::vector<FileEntry> entries;
  std::unordered_set<Key, KeyHash> listed;
  for (const VerifiedCopy& c : copies) {
    if (entries.size() >= kMaxEntries) break;
    if (!listed.insert(Key{c.dev, c.ino}).second) continue;
    FileEntry e{c.dev, c.ino, c.size, c.mtime_ns, {}};
    for (std::size_t i = 0; i < 32; ++i)
      e.sha256[i] = static_cast<unsigned char>(nibble(c.sha256[2 * i]) << 4 | nibble(c.sha256[2 * i + 1]));
    entries.push_back(e);
  }
  // The copies of the builds before stay behind these, for a build that starts from a version
  // older than this one (one staged and not applied, say), up to a few times this build's files.
  const std::size_t keep = std::min(kMaxEntries, std::max<std::size_t>(3 * entries.size(), 4096));
  if (auto before = read_record(root))
    for (const FileEntry& e : before->entries) {
      if (entries.size() >= keep) break;
      if (listed.insert(Key{e.dev, e.ino}).second) entries.push_back(e);
    }

  std::string bytes(sizeof(FileHeader) + entries.size() * sizeof(FileEntry), '\0');
  FileHeader h{};
  std::memcpy(h.magic, kMagic, sizeof kMagic);
  h.byte_order = kByteOrder;
  h.count = static_cast<std::uint32_t>(entries.size());
  std::memcpy(bytes.data(), &h, sizeof h);
  if (!entries.empty()) std::memcpy(bytes.data() + sizeof h, entries.data(), entries.size() * sizeof(FileEntry));
  Sha256 sha;
  if (!sha.ok()) return;
  sha.update(bytes);
  bytes += sha.hex();

  // Not synced: a record lost or torn by a crash is ignored, and only costs a hashing.
  const fs::path temp = root / random_name(kVerifiedRecordTemp);
  support::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return;
  struct stat st {};
  if (!support::write_all(fd.get(), bytes) || ::fstat(fd.get(), &st) != 0 ||
      ::rename(temp.c_str(), verified_record_path(root).c_str()) != 0) {
    ::unlink(temp.c_str());
    return;
  }
  std::lock_guard lock(seen_mutex());
  seen_records()[key_of(root)] = file_stamp(st);
}

}  // namespace quibel::bundle
