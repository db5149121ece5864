#include "bundle/verified.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

namespace {

// What the record of checked copies takes: a regular file, a digest of 64 small letters, and a
// modification time that a count of nanoseconds can hold (ext4 stores times past 2262).
TEST(VerifiedCopies, OnlyARegularFileWithASmallLetterDigestAndATimeThatFitsIsRecorded) {
  const std::string digest(64, 'a');
  const struct Row {
    const char* name;
    mode_t mode;
    std::string sha256;
    time_t mtime_sec;
    bool recorded;
  } rows[] = {
      {"regular file", S_IFREG | 0644, digest, 1'700'000'000, true},
      {"folder", S_IFDIR | 0755, digest, 1'700'000'000, false},
      {"digest one letter short", S_IFREG | 0644, digest.substr(1), 1'700'000'000, false},
      {"digest in capital letters", S_IFREG | 0644, std::string(64, 'A'), 1'700'000'000, false},
      {"dated in 2262, the last second that fits", S_IFREG | 0644, digest, 9'223'372'035, true},
      {"dated after 2262", S_IFREG | 0644, digest, 10'000'000'000, false},
      {"dated before 1678", S_IFREG | 0644, digest, -10'000'000'000, false},
  };
  ino_t ino = 1000;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    struct stat st {};
    st.st_mode = r.mode;
    st.st_dev = 7;
    st.st_ino = ++ino;
    st.st_size = 10;
    st.st_mtim = {r.mtime_sec, 999'999'999};
    const auto copy = quibel::bundle::remember_verified(st, r.sha256);
    ASSERT_EQ(copy.has_value(), r.recorded);
    if (!copy) continue;
    EXPECT_EQ(copy->mtime_ns, static_cast<std::int64_t>(r.mtime_sec) * 1'000'000'000 + 999'999'999);
    EXPECT_EQ(std::string(copy->sha256.data(), 64), r.sha256);
  }
}

}  // namespace
