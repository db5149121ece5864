/*
 * Exercises the bundle cache on real temporary folders. It covers the fixed layout of a lock file,
 * a staging folder and a versions folder, and the current.json pointer that names the served
 * version. It also covers promotion of staged builds, pruning, and the removal of what interrupted
 * work leaves. A helper makes a version complete by writing only a manifest with no files. While a
 * StagingLease is held, its folder is kept by prune and clear_debris and refused to a second
 * taker.
 */
#include "bundle/cache.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "support/text.hpp"
#include "unit/bundle/test_support.hpp"

namespace fs = std::filesystem;
using bundle_test::slurp;
using bundle_test::spit;
using quibel::bundle::BundleCache;

namespace {

// The empty file list makes any folder holding this manifest a complete version. Its version field
// is V whatever the folder is called, which the load tests read back.
constexpr const char* kManifest = R"({"version":"V","files":[]})";

// Reports a failed open through EXPECT and returns the cache moved out of the result.
BundleCache open_cache(const fs::path& root) {
  auto c = BundleCache::open(root);
  EXPECT_TRUE(c);
  return std::move(*c);
}

// A version needs nothing on disk beyond this manifest to count as present.
void add_version(const BundleCache& c, const std::string& v) { spit(c.version_dir(v) / ".manifest.json", kManifest); }

// Sorted so comparisons do not depend on directory iteration order. Dot-prefixed names are listed
// too.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TEST(BundleCache, OpenCreatesTheFixedPartsAndKeepsAnExistingLock) {
  bundle_test::TempDir tmp;
  const fs::path root = tmp.path() / "bundles";
  open_cache(root);
  EXPECT_EQ(names_in(root), (std::vector<std::string>{".lock", "staging", "versions"}));
  EXPECT_EQ(fs::file_size(root / ".lock"), 0u);
  // Reopening must leave the lock file's contents alone, which the "held" text proves.
  spit(root / ".lock", "held");
  open_cache(root);
  EXPECT_EQ(slurp(root / ".lock"), "held");
}

TEST(BundleCache, SetCurrentWritesTheCompactPointer) {
  bundle_test::TempDir tmp;
  auto c = open_cache(tmp.path());
  auto missing = c.set_current("9.9");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "version dir does not exist: " + c.version_dir("9.9").string());
  // Naming a version that does not exist fails with no_such_file_or_directory and writes no
  // pointer.
  EXPECT_EQ(missing.error().code, std::errc::no_such_file_or_directory);
  EXPECT_FALSE(fs::exists(tmp.path() / "current.json"));

  add_version(c, "1.2.0");
  ASSERT_TRUE(c.set_current("1.2.0"));
  // Compact JSON with only the version key. A later failing set_current leaves it byte-for-byte
  // unchanged.
  EXPECT_EQ(slurp(tmp.path() / "current.json"), R"({"version":"1.2.0"})");
  EXPECT_EQ(names_in(tmp.path()), (std::vector<std::string>{".lock", "current.json", "staging", "versions"}));
  ASSERT_FALSE(c.set_current("9.9"));
  EXPECT_EQ(slurp(tmp.path() / "current.json"), R"({"version":"1.2.0"})");
}

TEST(BundleCache, LoadCurrentReadsEveryInconsistencyAsNone) {
  bundle_test::TempDir tmp;
  auto c = open_cache(tmp.path());
  add_version(c, "good");
  fs::create_directories(c.version_dir("bare"));
  spit(c.version_dir("broken") / ".manifest.json", "{");
  // Well-formed up to its last file entry, which has no digest.
  spit(c.version_dir("broken-late") / ".manifest.json",
       R"({"version":"V","files":[{"path":"a","sha256":"b"},{"path":"c","sha256":"d"},{"path":"e"}]})");
  spit(tmp.path() / "outside" / ".manifest.json", kManifest);
  const fs::path pointer = tmp.path() / "current.json";

  // With no pointer file the load succeeds with an empty value, unlike a directory in the
  // pointer's place, which fails outright.
  EXPECT_FALSE(*c.load_current());  // no pointer yet
  // Each of these names a folder that is no usable version, or a name that climbs out of versions
  // or holds a NUL. Each reads as no current version, not as an error.
  for (const char* content : {R"({"version":"bare"})", R"({"version":"broken"})", R"({"version":"broken-late"})",
                              R"({"version":"../outside"})", R"({"version":".."})", "{\"version\":\"good\\u0000\"}"}) {
    spit(pointer, content);
    auto r = c.load_current();
    ASSERT_TRUE(r) << content;
    EXPECT_FALSE(*r) << content;
  }
  // Extra keys are ignored, and an array holding the name is accepted as well.
  for (const char* content : {R"({"version":"good","other":1})", R"(["good"])"}) {
    spit(pointer, content);
    auto r = c.load_current();
    ASSERT_TRUE(r && *r) << content;
    EXPECT_EQ((*r)->version, "good");
    EXPECT_EQ((*r)->dir, c.version_dir("good"));
    EXPECT_EQ((*r)->manifest.version, "V");
  }
  fs::remove(pointer);
  fs::create_directory(pointer);
  EXPECT_FALSE(c.load_current());
}

TEST(BundleCache, PromoteMovesStagingOrKeepsTheExistingVersion) {
  bundle_test::TempDir tmp;
  auto c = open_cache(tmp.path());
  {
    // The folder is leased and then removed, so promote finds nothing to move and reports the
    // staged path.
    auto lease = quibel::bundle::StagingLease::take(c.staging_for("1"));
    ASSERT_TRUE(lease);
    fs::remove(c.staging_for("1"));
    auto missing = c.promote_staged(*lease);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "staged dir missing: " + c.staging_for("1").string());
  }

  spit(c.staging_for("1") / "a.js", "new");
  spit(c.staging_for("1") / ".manifest.json", kManifest);
  ASSERT_TRUE(bundle_test::promote(c, "1"));
  EXPECT_EQ(slurp(c.version_dir("1") / "a.js"), "new");
  EXPECT_FALSE(fs::exists(c.staging_for("1")));

  spit(c.staging_for("1") / "a.js", "newer");
  spit(c.staging_for("1") / ".manifest.json", kManifest);
  // Promoting onto an existing complete version keeps its files (a.js stays "new") and still
  // removes the staging copy.
  ASSERT_TRUE(bundle_test::promote(c, "1"));
  EXPECT_EQ(slurp(c.version_dir("1") / "a.js"), "new");
  EXPECT_FALSE(fs::exists(c.staging_for("1")));
}

TEST(BundleCache, PruneKeepsTheNamedVersionsAndFoldersBeingBuilt) {
  bundle_test::TempDir tmp;
  auto c = open_cache(tmp.path());
  for (const char* v : {"1", "2", "3", "\xff\xfe"}) add_version(c, v);
  spit(c.staging_for("old") / "a", "x");
  spit(c.staging_for("building") / "a", "x");
  spit(tmp.path() / "staging" / "plain-file", "x");
  {
    auto lease = quibel::bundle::StagingLease::take(c.staging_for("building"));
    ASSERT_TRUE(lease);
    // With the lease held, the building folder survives while the unleased old one goes. The plain
    // file in staging is never touched.
    ASSERT_TRUE(c.prune_other_versions("2", std::string_view("2")));
  }
  EXPECT_EQ(names_in(tmp.path() / "versions"), (std::vector<std::string>{"2", "\xff\xfe"}));
  EXPECT_EQ(names_in(tmp.path() / "staging"), (std::vector<std::string>{"building", "plain-file"}));

  add_version(c, "4");
  // Once the lease has ended, building is removed too. Both 4 and the extra 2 stay, as does the
  // folder named by non-UTF-8 bytes.
  ASSERT_TRUE(c.prune_other_versions("4", std::string_view("2")));
  EXPECT_EQ(names_in(tmp.path() / "versions"), (std::vector<std::string>{"2", "4", "\xff\xfe"}));
  EXPECT_EQ(names_in(tmp.path() / "staging"), (std::vector<std::string>{"plain-file"}));

  // The version the pointer names when the prune runs stays, whatever the caller read before.
  add_version(c, "5");
  ASSERT_TRUE(c.set_current("5"));
  ASSERT_TRUE(c.prune_other_versions("4"));
  EXPECT_EQ(names_in(tmp.path() / "versions"), (std::vector<std::string>{"4", "5", "\xff\xfe"}));
}

// Writers racing on the pointer never leave it torn, and a reader always sees a whole version.
TEST(BundleCache, ParallelSetCurrentNeverTearsThePointer) {
  bundle_test::TempDir tmp;
  auto c = open_cache(tmp.path());
  // The reader counts any failed or empty load as bad. Two names of different lengths mean
  // overlapping writes differ in size.
  const std::vector<std::string> versions{"1.0", "10.0.0-long-version-name"};
  for (const auto& v : versions) add_version(c, v);
  ASSERT_TRUE(c.set_current(versions[0]));
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    while (!stop) {
      auto cur = c.load_current();
      if (!cur || !*cur) ++bad;
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([&, t] {
      // (i + t) % 2 alternates the two versions, and odd-numbered threads start on the second, so
      // writes of both names overlap.
      for (int i = 0; i < 200; ++i)
        if (!c.set_current(versions[static_cast<std::size_t>(i + t) % 2])) ++bad;
    });
  for (auto& w : writers) w.join();
  stop = true;
  reader.join();
  EXPECT_EQ(bad, 0);
  // No temporary pointer file may remain beside current.json once the writers finish.
  EXPECT_EQ(names_in(tmp.path()), (std::vector<std::string>{".lock", "current.json", "staging", "versions"}));
}

TEST(BundleCache, VersionNamesAndTrimming) {
  // Spaces, plus signs and non-ASCII letters are allowed. Empty and dot names, either slash, tab
  // and DEL are refused.
  for (const char* v : {"1.0", "2024-05-01+abc", "v 1", "ü"}) EXPECT_TRUE(quibel::bundle::is_plain_version(v)) << v;
  for (const char* v : {"", ".", "..", "a/b", "a\\b", "a\tb", "a\x7f"})
    EXPECT_FALSE(quibel::bundle::is_plain_version(v)) << v;
  // Built with an explicit length so the NUL stays inside the view instead of ending the string.
  EXPECT_FALSE(quibel::bundle::is_plain_version(std::string_view("a\0b", 3)));
  // Both ends lose Unicode white space such as U+00A0 and U+3000, while inner spaces stay.
  EXPECT_EQ(quibel::support::trim_white_space(" \t1.2.0\u00a0\n"), "1.2.0");
  EXPECT_EQ(quibel::support::trim_white_space("\u3000 "), "");
  EXPECT_EQ(quibel::support::trim_white_space("a b"), "a b");
}

// What a crash can leave under a version's name is no version: promotion puts the staged copy in
// its place instead of keeping it (and never deletes through a link).
TEST(BundleCache, PromoteReplacesWhatIsNoCompleteVersion) {
  struct Case {
    const char* what;
    void (*plant)(const fs::path& version_dir, const fs::path& outside);
  };
  const Case cases[] = {
      {"folder a prune left half-deleted, without its manifest",
       [](const fs::path& v, const fs::path&) { spit(v / "assets/app.js", "part"); }},
      {"folder with a broken manifest", [](const fs::path& v, const fs::path&) { spit(v / ".manifest.json", "{"); }},
      {"link to a complete version elsewhere",
       [](const fs::path& v, const fs::path& outside) {
         // The link takes the version folder's own name, so its parent must exist first.
         fs::create_directories(v.parent_path());
         fs::create_directory_symlink(outside, v);
       }},
      {"plain file", [](const fs::path& v, const fs::path&) { spit(v, "x"); }},
  };
  for (const Case& c : cases) {
    bundle_test::TempDir tmp;
    auto cache = open_cache(tmp.path() / "cache");
    const fs::path outside = tmp.path() / "outside";
    spit(outside / ".manifest.json", kManifest);
    spit(outside / "index.html", "outside");
    c.plant(cache.version_dir("2"), outside);
    spit(cache.staging_for("2") / "index.html", "staged");
    spit(cache.staging_for("2") / ".manifest.json", kManifest);

    // Each case gets a fresh cache. Afterwards the staged index.html is served and staging is
    // gone, versions holds only 2, and the link's target is unchanged.
    ASSERT_TRUE(bundle_test::promote(cache, "2")) << c.what;
    ASSERT_TRUE(cache.set_current("2")) << c.what;
    auto current = cache.load_current();
    ASSERT_TRUE(current && *current) << c.what;
    EXPECT_EQ(slurp(cache.version_dir("2") / "index.html"), "staged") << c.what;
    EXPECT_FALSE(fs::exists(cache.staging_for("2"))) << c.what;
    EXPECT_EQ(names_in(tmp.path() / "cache/versions"), (std::vector<std::string>{"2"})) << c.what;
    EXPECT_EQ(slurp(outside / "index.html"), "outside") << c.what;
  }
}

TEST(BundleCache, CrashLeftoversGoAtOpenAndPrune) {
  bundle_test::TempDir tmp;
  auto c = open_cache(tmp.path());
  add_version(c, "1");
  // A prune cut short leaves a version renamed out of its name; set_current its temporary file.
  spit(tmp.path() / "versions" / "\\deleting-Ab12Cd" / "a.js", "x");
  spit(tmp.path() / ".current.json.tmp.Xy34Zw", R"({"vers)");
  // The record of checked copies older builds kept, and one of its files while it was written.
  spit(tmp.path() / ".verified-copies", "QBVERIF1");
  spit(tmp.path() / ".verified-copies.tmp.Ab12Cd", "QBVERIF1");
  spit(tmp.path() / "other.tmp", "kept");
  // Opening removes the pointer's temporary file and both verified-copies files but keeps the
  // unrelated other.tmp. The renamed leftover under versions is gone after the prune.
  open_cache(tmp.path());
  EXPECT_EQ(names_in(tmp.path()), (std::vector<std::string>{".lock", "other.tmp", "staging", "versions"}));
  ASSERT_TRUE(c.prune_other_versions("1"));
  EXPECT_EQ(names_in(tmp.path() / "versions"), (std::vector<std::string>{"1"}));
}

// A pointer torn by whatever wrote it leaves the versions on disk usable: the newest complete one
// is served (released last, else completed last); without any, there is none.
TEST(BundleCache, ATornPointerServesTheNewestCompleteVersion) {
  bundle_test::TempDir tmp;
  auto c = open_cache(tmp.path());
  const fs::path pointer = tmp.path() / "current.json";
  spit(c.version_dir("bare") / "a.js", "x");
  spit(c.version_dir("missing-file") / ".manifest.json",
       R"({"version":"m","released_at":"2030-01-01T00:00:00Z","files":[{"path":"gone.js","sha256":"00"}]})");
  // Every torn form reads as none while no folder is complete: bare has no manifest, and
  // missing-file lists a file that is absent.
  for (const char* torn : {"", "not json", "{}", R"({"version":5})", R"({"vers)"}) {
    spit(pointer, torn);
    auto none = c.load_current();
    ASSERT_TRUE(none) << torn;
    EXPECT_FALSE(*none) << torn;
  }
  // Both are complete, and new has the later released_at, so it is chosen over old.
  spit(c.version_dir("new") / ".manifest.json", R"({"version":"new","released_at":"2025-01-01T00:00:00Z","files":[]})");
  spit(c.version_dir("old") / ".manifest.json", R"({"version":"old","released_at":"2024-01-01T00:00:00Z","files":[]})");
  // A pointer that names a folder that is gone is no better than a torn one.
  for (const char* torn : {"", "not json", "{}", R"({"version":5})", R"({"vers)", R"({"version":"gone"})"}) {
    spit(pointer, torn);
    auto r = c.load_current();
    ASSERT_TRUE(r && *r) << torn;
    EXPECT_EQ((*r)->version, "new") << torn;
    // Rewritten to name it, so the next start reads a whole pointer.
    EXPECT_EQ(slurp(pointer), R"({"version":"new"})") << torn;
  }
  // Without comparable release times, the one completed last.
  spit(c.version_dir("undated") / ".manifest.json", R"({"version":"u","files":[]})");
  // undated carries no release time, so completion order decides. It was written last, so it beats
  // new.
  spit(pointer, "torn");
  auto r = c.load_current();
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->version, "undated");
}

// One build per staging folder, in this process too: a second one is refused while the first holds
// it, and takes it once the first is done.
TEST(BundleCache, AStagingLeaseIsNeverShared) {
  bundle_test::TempDir tmp;
  auto c = open_cache(tmp.path());
  {
    auto first = quibel::bundle::StagingLease::take(c.staging_for("2"));
    ASSERT_TRUE(first);
    auto second = quibel::bundle::StagingLease::take(c.staging_for("2"));
    // Refused within the same process while first is alive. Once the scope ends, the next take
    // succeeds.
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message, "another build is filling " + c.staging_for("2").string());
  }
  EXPECT_TRUE(quibel::bundle::StagingLease::take(c.staging_for("2")));
}

// What cut-short work leaves goes; complete versions and folders a build holds stay.
TEST(BundleCache, ClearDebrisKeepsCompleteVersionsAndHeldFolders) {
  bundle_test::TempDir tmp;
  auto c = open_cache(tmp.path());
  for (const char* v : {"1", "2", "3"}) add_version(c, v);
  spit(tmp.path() / "versions" / "\\deleting-Ab12Cd" / "a.js", "x");
  spit(c.version_dir("half") / "a.js", "x");
  spit(c.staging_for("old") / "a", "x");
  spit(c.staging_for("building") / "a", "x");
  // Held through clear_debris so building stays. The manifest-less half folder goes along with the
  // renamed leftover and the old staging folder.
  auto lease = quibel::bundle::StagingLease::take(c.staging_for("building"));
  ASSERT_TRUE(lease);
  c.clear_debris();
  EXPECT_EQ(names_in(tmp.path() / "versions"), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(names_in(tmp.path() / "staging"), (std::vector<std::string>{"building"}));
}

// The one test of a staged version: a complete folder under "versions", reached through no link.
TEST(BundleCache, IsStagedTakesOnlyACompleteRealFolder) {
  bundle_test::TempDir tmp;
  auto c = open_cache(tmp.path() / "cache");
  add_version(c, "1");
  spit(tmp.path() / "outside" / ".manifest.json", kManifest);
  fs::create_directory_symlink(tmp.path() / "outside", c.version_dir("linked"));
  fs::create_directory_symlink(c.version_dir("1"), c.version_dir("linked-inside"));
  spit(c.version_dir("bare") / "a.js", "x");
  spit(c.version_dir("manifest-link") / "a.js", "x");
  fs::create_symlink(c.version_dir("1") / ".manifest.json", c.version_dir("manifest-link") / ".manifest.json");
  spit(c.version_dir("file-link") / ".manifest.json", R"({"version":"f","files":[{"path":"a.js","sha256":"00"}]})");
  fs::create_symlink(tmp.path() / "outside" / ".manifest.json", c.version_dir("file-link") / "a.js");
  spit(c.staging_for("only-staged") / ".manifest.json", kManifest);
  EXPECT_TRUE(c.is_staged("1"));
  // linked points outside, linked-inside points at a real version, manifest-link's manifest is a
  // link, and file-link lists a file that is a link. All of these are refused, as are a name found
  // only in staging, dot and empty names, and a trailing slash.
  for (const char* v : {"linked", "linked-inside", "bare", "manifest-link", "file-link", "only-staged", "..", "", "1/"})
    EXPECT_FALSE(c.is_staged(v)) << v;
}
