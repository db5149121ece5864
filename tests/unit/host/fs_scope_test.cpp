#include "host/fs_scope.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace {

TEST(NormalAbsolutePath, IsTheLexicalNormalFormOfAnAbsolutePathWithoutParentSteps) {
  struct Case {
    std::string path;
    const char* normal;  // nullptr: refused
  } cases[] = {
      {"/home/u/Downloads/a.txt", "/home/u/Downloads/a.txt"},
      {"/home/u/./Downloads//a.txt", "/home/u/Downloads/a.txt"},
      {"/home/u/Downloads/", "/home/u/Downloads"},
      {"/", "/"},
      {"/a/b/.", "/a/b"},
      {"", nullptr},
      {"a.txt", nullptr},
      {"./a.txt", nullptr},
      {"~/a.txt", nullptr},
      {"/a/../b", nullptr},
      {"/..", nullptr},
      {"/a/b/..", nullptr},
      {std::string("/a\0b", 4), nullptr},
  };
  for (const auto& c : cases) {
    const auto normal = host::normal_absolute_path(c.path);
    if (c.normal == nullptr) {
      EXPECT_FALSE(normal) << c.path;
    } else {
      ASSERT_TRUE(normal) << c.path;
      EXPECT_EQ(normal->string(), c.normal) << c.path;
    }
  }
  // ".." inside a name is not a parent step.
  EXPECT_TRUE(host::normal_absolute_path("/a/..b/c.."));
}

TEST(FsScope, StartsEmptyAndAllowsFilesFoldersContentsOrEverythingBelow) {
  host::FsScope scope;
  EXPECT_FALSE(scope.is_allowed("/"));
  EXPECT_FALSE(scope.is_allowed("/home/u/Downloads/a.txt"));

  EXPECT_TRUE(scope.allow_file("/home/u/Documents/report.pdf"));
  EXPECT_TRUE(scope.allow_directory("/home/u/Downloads/", false));
  EXPECT_TRUE(scope.allow_directory("/srv/shared", true));
  EXPECT_FALSE(scope.allow_file("relative.txt"));
  EXPECT_FALSE(scope.allow_directory("/srv/../etc", true));

  struct Case {
    const char* path;
    bool allowed;
  } cases[] = {
      {"/home/u/Documents/report.pdf", true},
      {"/home/u/Documents//./report.pdf", true},
      {"/home/u/Documents/report.pdf.bak", false},
      {"/home/u/Documents", false},
      {"/home/u/Downloads/a.txt", true},         // directly inside
      {"/home/u/Downloads/sub/a.txt", false},    // one level below: not for a non-recursive folder
      {"/home/u/Downloads", false},              // the folder itself is not its content
      {"/home/u/Downloads-old/a.txt", false},    // a sibling whose name begins the same
      {"/home/u/Downloads/../.ssh/id", false},   // a parent step is never allowed
      {"/srv/shared/a/b/c.txt", true},
      {"/srv/shared", false},
      {"/srv/sharedx/a", false},
      {"relative/a.txt", false},
      {"/etc/passwd", false},
  };
  for (const auto& c : cases) EXPECT_EQ(scope.is_allowed(c.path), c.allowed) << c.path;
}

// A path is split at the root it is resolved beneath: the picked path itself when it was picked,
// else the widest picked folder holding it, so a link inside that folder may lead anywhere in it.
TEST(FsScope, FindsTheRootAPathIsResolvedBeneath) {
  host::FsScope scope;
  scope.allow_directory("/srv", true);
  scope.allow_file("/srv/a/picked.txt");
  scope.allow_directory("/srv/a", true);
  scope.allow_directory("/home/u/Downloads", false);
  struct Case {
    const char* path;
    const char* root;  // nullptr: not allowed
    const char* relative;
  } cases[] = {
      {"/srv/a/picked.txt", "/srv/a/picked.txt", ""},
      {"/srv/a/b/c.txt", "/srv", "a/b/c.txt"},
      {"/srv//a/./x", "/srv", "a/x"},
      {"/home/u/Downloads/r.txt", "/home/u/Downloads", "r.txt"},
      {"/home/u/Downloads/sub/r.txt", nullptr, nullptr},
      {"/srv", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    const auto found = scope.find(c.path);
    if (c.root == nullptr) {
      EXPECT_FALSE(found) << c.path;
      continue;
    }
    ASSERT_TRUE(found) << c.path;
    EXPECT_EQ(found->root.string(), c.root) << c.path;
    EXPECT_EQ(found->relative.string(), c.relative) << c.path;
  }
}

TEST(FsScope, IsExtendedAndAskedFromSeveralThreads) {
  host::FsScope scope;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&scope, t] {
      for (int i = 0; i < 200; ++i) {
        const std::string path = "/saved/" + std::to_string(t) + "-" + std::to_string(i);
        EXPECT_TRUE(scope.allow_file(path));
        EXPECT_TRUE(scope.is_allowed(path));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_TRUE(scope.is_allowed("/saved/3-199"));
}

}  // namespace
