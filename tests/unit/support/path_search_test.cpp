// Program lookup on a PATH: only absolute entries are searched, whatever the working folder holds.
#include "support/path_search.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "unit/support/temp_dir.hpp"

namespace {

using quibel::support::find_on_path;
using quibel::support::is_absolute_dir;
using quibel::support::PathStyle;
namespace fs = std::filesystem;

// Writes a tiny shell script, creating its folder first; the default mode makes it executable by
// its owner, and passing 0600 makes it not executable.
void make_program(const fs::path& path, mode_t mode = 0700) {
  fs::create_directories(path.parent_path());
  quibel::testing::write_bytes(path, "#!/bin/sh\n");
  ::chmod(path.c_str(), mode);
}

// Runs the test from `dir`, and goes back to where it was.
class InFolder {
 public:
  // Changes the process's working folder and restores the saved one when the object goes out of
  // scope.
  explicit InFolder(const fs::path& dir) : saved_(fs::current_path()) { fs::current_path(dir); }
  ~InFolder() { fs::current_path(saved_); }

 private:
  fs::path saved_;
};

// Programs named `prog` sit in the working folder and one below it, so a relative entry would find
// them if it were searched.
TEST(PathSearch, FindsProgramsInAbsoluteEntriesOnly) {
  quibel::testing::TempDir tmp;
  const fs::path cwd = tmp.path() / "cwd", bin = tmp.path() / "bin", other = tmp.path() / "other";
  make_program(cwd / "prog");
  make_program(cwd / "rel" / "prog");
  make_program(bin / "prog");
  make_program(other / "plain", 0600);  // not executable
  make_program(bin / "plain");
  fs::create_directories(other / "dir");  // a folder of the name
  make_program(bin / "dir");
  // The working folder is `cwd` from here on, where the relative entries `.`, `rel` and `./rel`,
  // and the empty ones, would point.
  const InFolder in(cwd);

  const struct {
    std::string name;
    std::string path;
    std::optional<fs::path> found;
  } cases[] = {
      {"prog", "", std::nullopt},
      {"prog", ":rel:.:./rel", std::nullopt},  // the working folder and one below it hold it
      {"prog", ":rel::" + bin.string(), bin / "prog"},
      {"prog", bin.string() + "/", bin / "prog"},
      {"plain", other.string() + ":" + bin.string(), bin / "plain"},
      {"dir", other.string() + ":" + bin.string(), bin / "dir"},
      {"none", bin.string(), std::nullopt},
      {"", bin.string(), std::nullopt},
      {"rel/prog", cwd.string(), std::nullopt},  // a name, never a path
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("'" + c.name + "' on '" + c.path + "'");
    const auto found = find_on_path(c.name, c.path);
    // The found program is compared as a string, so its spelling must match `bin / name` exactly.
    EXPECT_EQ(found, c.found ? std::optional(c.found->string()) : std::nullopt);
  }
}

// Under Posix only a leading slash makes a folder absolute. Under Windows a letter drive with
// either slash, or a `\\server\share` root, does. A drive without a slash, a bare leading
// backslash, and a digit for the drive do not.
TEST(PathSearch, AbsoluteFoldersOfEachStyle) {
  const struct {
    PathStyle style;
    const char* dir;
    bool absolute;
  } cases[] = {
      {PathStyle::Posix, "/usr/bin", true},   {PathStyle::Posix, "", false},
      {PathStyle::Posix, ".", false},         {PathStyle::Posix, "bin", false},
      {PathStyle::Posix, "C:\\bin", false},   {PathStyle::Windows, "C:\\bin", true},
      {PathStyle::Windows, "c:/bin", true},   {PathStyle::Windows, "\\\\server\\share", true},
      {PathStyle::Windows, "C:bin", false},   {PathStyle::Windows, "\\bin", false},
      {PathStyle::Windows, "bin", false},     {PathStyle::Windows, "1:\\bin", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_absolute_dir(c.style, c.dir), c.absolute) << c.dir;
}

}  // namespace
