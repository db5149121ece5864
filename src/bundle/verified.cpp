#include "bundle/verified.hpp"

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

namespace quibel::bundle {
namespace {

struct Key {
  dev_t dev;
  ino_t ino;
  bool operator==(const Key&) const = default;
};
struct KeyHash {
  std::size_t operator()(const Key& k) const { return std::hash<std::uint64_t>()(k.ino * 0x9E3779B97F4A7C15ull ^ k.dev); }
};
struct Entry {
  off_t size;
  std::int64_t mtime_ns;
  std::string sha256;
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

}  // namespace

void remember_verified(const struct stat& st, std::string_view sha256) {
  if (!S_ISREG(st.st_mode)) return;
  std::lock_guard lock(table_mutex());
  if (table().size() >= kMaxEntries) table().clear();
  table()[Key{st.st_dev, st.st_ino}] = Entry{st.st_size, mtime_ns(st), std::string(sha256)};
}

bool known_verified(const struct stat& st, std::string_view sha256) {
  if (!S_ISREG(st.st_mode)) return false;
  std::lock_guard lock(table_mutex());
  const auto it = table().find(Key{st.st_dev, st.st_ino});
  return it != table().end() && it->second.size == st.st_size && it->second.mtime_ns == mtime_ns(st) &&
         it->second.sha256 == sha256;
}

}  // namespace quibel::bundle
