/*
 * Tests `write_file_atomic` and `create_dirs` in a fresh temporary folder per test. A write
 * replaces the target with the given bytes and mode. A failed rename keeps the old target, and
 * neither outcome leaves a temporary file. `create_dirs` makes 0700 folders and refuses a path
 * that is a file.
 */
#include "support/atomic_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "unit/support/temp_dir.hpp"

namespace fs = std::filesystem;
using quibel::support::create_dirs;
using quibel::support::write_file_atomic;

namespace {

class AtomicFile : public ::testing::Test {
 protected:
  static std::string slurp(const fs::path& p) { return quibel::testing::read_bytes(p); }
  quibel::testing::TempDir tmp_;
  // Initialised from `tmp_`, which is declared first and so already exists.
  const fs::path dir_ = tmp_.path();
};

TEST_F(AtomicFile, ReplacesTheTargetAndLeavesNoTemporaryFile) {
  auto target = dir_ / "settings.json";
  ASSERT_TRUE(write_file_atomic(target, "old").ok());
  // The second write replaces the first one's file and applies the mode 0640 it is given.
  ASSERT_TRUE(write_file_atomic(target, "new bytes\n", 0640).ok());
  EXPECT_EQ(slurp(target), "new bytes\n");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // One entry means the temporary used for the write is gone.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator{}), 1);
}

TEST_F(AtomicFile, FailedRenameKeepsTheOldFileAndRemovesTheTemporary) {
  auto target = dir_ / "busy";
  fs::create_directory(target);
  fs::create_directory(target / "child");  // a non-empty folder cannot be renamed over
  auto r = write_file_atomic(target, "x");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(fs::is_directory(target / "child"));
  // `busy` is the folder's only entry, so the temporary was deleted after the failed rename.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator{}), 1);
}

TEST_F(AtomicFile, MissingFolderIsAnError) {
  // Parent folders are not created, so a missing one makes the write fail.
  EXPECT_FALSE(write_file_atomic(dir_ / "none" / "file", "x").ok());
}

TEST_F(AtomicFile, CreateDirsMakesPrivateFoldersAndRefusesAFile) {
  auto nested = dir_ / "a" / "b";
  ASSERT_TRUE(create_dirs(nested).ok());
  struct stat st {};
  ASSERT_EQ(::stat(nested.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::ofstream(dir_ / "file") << "x";
  EXPECT_FALSE(create_dirs(dir_ / "file").ok());
}

}  // namespace
