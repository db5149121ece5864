/*
 * Exercises the settings file against a fresh temporary folder. `load` reads `uiLocale` from an
 * object or a one-element array, returns default `Settings` when the file is missing, not UTF-8 or
 * malformed, and logs "ignoring <path>: " only for the malformed, oversized or non-regular cases.
 * `save` writes a fixed three-line form with mode 0600, creating missing folders, and a failed
 * save leaves the old file and no temporary behind. `path_in` turns a config folder into its
 * `settings.json`.
 */
#include "settings/settings.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "unit/support/temp_dir.hpp"

namespace quibel::settings {
namespace {

using quibel::testing::read_bytes;
using quibel::testing::TempDir;
using quibel::testing::write_bytes;

// One row of the load table: the file's exact bytes, the `ui_locale` that `load` should return,
// and whether the warning line should appear.
struct ReadCase {
  const char* name;
  std::string bytes;
  std::optional<std::string> locale;
  bool warned;  // a malformed file is logged, a missing or non-UTF-8 one is not
};

// Accepted shapes are an object (other keys skipped, even nested `uiLocale`) and an array of at
// most one element. A repeated `uiLocale` is refused even when the first value is null. Broken
// UTF-8 gives defaults without a log line, while a leading byte-order mark is skipped.
TEST(SettingsLoad, ReadsLenientlyAndRefusesWhatIsMalformed) {
  const ReadCase cases[] = {
      {"written form", "{\n  \"uiLocale\": \"de-DE\"\n}\n", "de-DE", false},
      {"compact", "{\"uiLocale\":\"pt-BR\"}", "pt-BR", false},
      {"blanks everywhere", " \t\r\n{ \"uiLocale\" :\n\"ja-JP\" }\n\n", "ja-JP", false},
      {"empty object", "{}", std::nullopt, false},
      {"null language", "{\"uiLocale\": null}", std::nullopt, false},
      {"empty language is kept", "{\"uiLocale\": \"\"}", "", false},
      {"other keys ignored", "{\"theme\": {\"uiLocale\": 1}, \"uiLocale\": \"fr-CA\", \"x\": [1, 2]}", "fr-CA", false},
      {"array of one", "[\"ko-KR\"]", "ko-KR", false},
      {"array of null", "[null]", std::nullopt, false},
      {"empty array", "[]", std::nullopt, false},
      {"duplicate key", "{\"uiLocale\": \"de-DE\", \"uiLocale\": \"fr-FR\"}", std::nullopt, true},
      {"duplicate key with null", "{\"uiLocale\": null, \"uiLocale\": \"fr-FR\"}", std::nullopt, true},
      {"bare null", "null", std::nullopt, true},
      {"bare string", "\"de-DE\"", std::nullopt, true},
      {"number language", "{\"uiLocale\": 7}", std::nullopt, true},
      {"object language", "{\"uiLocale\": {\"tag\": \"de\"}}", std::nullopt, true},
      {"array too long", "[\"de-DE\", \"fr-FR\"]", std::nullopt, true},
      {"trailing bytes", "{\"uiLocale\": \"de-DE\"} x", std::nullopt, true},
      {"second document", "{\"uiLocale\": \"de-DE\"}{}", std::nullopt, true},
      {"empty file", "", std::nullopt, true},
      {"truncated", "{\"uiLocale\": \"de-", std::nullopt, true},
      {"invalid UTF-8 in the value", "{\"uiLocale\": \"de\xff\"}", std::nullopt, false},
      {"invalid UTF-8 outside strings", "{\"uiLocale\": \"de-DE\"}\xc3", std::nullopt, false},
      {"overlong encoding", "{\"uiLocale\": \"\xc0\xaf\"}", std::nullopt, false},
      {"encoded surrogate", "{\"uiLocale\": \"\xed\xa0\x80\"}", std::nullopt, false},
      {"byte-order mark is skipped", "\xef\xbb\xbf{\"uiLocale\": \"de-DE\"}", "de-DE", false},
      {"non-ASCII value", "{\"uiLocale\": \"zh-\xe4\xb8\xad\"}", "zh-\xe4\xb8\xad", false},
  };
  // One file path serves every row; `write_bytes` truncates, so no earlier row's bytes survive
  // into the next.
  TempDir dir;
  const auto path = dir.path() / "settings.json";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_bytes(path, c.bytes);
    ::testing::internal::CaptureStderr();
    // Stderr is captured only around `load`, so the log holds nothing but what that call printed.
    Settings got = load(path);
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(got.ui_locale, c.locale);
    // The path is part of the searched prefix, so a warning about some other file would not count
    // as this row's warning.
    EXPECT_EQ(log.find("ignoring " + path.string() + ": ") != std::string::npos, c.warned) << log;
  }
}

// A path that does not exist and the folder itself in place of a file both give defaults and print
// nothing at all.
TEST(SettingsLoad, MissingOrUnreadableFileGivesDefaultsSilently) {
  TempDir dir;
  for (const auto& path : {dir.path() / "settings.json", dir.path()}) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(load(path), Settings{});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  }
}

// Each case is refused before its content is read, and unlike the missing-file case the refusal is
// logged.
TEST(SettingsLoad, WhatIsNoRegularFileIsNeverReadAndLogged) {
  TempDir dir;
  const auto path = dir.path() / "settings.json";
  struct Case {
    const char* name;
    void (*make)(const std::filesystem::path&);
  };
  const Case cases[] = {
      // Opening a FIFO for reading would wait for a writer; /dev/zero would never end.
      {"FIFO", [](const std::filesystem::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"link to /dev/zero", [](const std::filesystem::path& p) { std::filesystem::create_symlink("/dev/zero", p); }},
      {"oversized file",
       [](const std::filesystem::path& p) { write_bytes(p, "{\"uiLocale\": \"de-DE\"}" + std::string(70000, ' ')); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // `mkfifo` and `create_symlink` fail on an existing path, so the previous case's file goes
    // first; on the first pass `remove` simply returns false.
    std::filesystem::remove(path);
    c.make(path);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(load(path), Settings{});
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("ignoring " + path.string() + ": "), std::string::npos) << log;
  }
}

TEST(SettingsSave, WritesTheThreeLineForm) {
  TempDir dir;
  const auto path = dir.path() / "settings.json";
  ASSERT_TRUE(save(path, Settings{"de-DE"}));
  EXPECT_EQ(read_bytes(path), "{\n  \"uiLocale\": \"de-DE\"\n}\n");
  // Default `Settings` has no locale, which is written as JSON null rather than an empty string.
  ASSERT_TRUE(save(path, Settings{}));
  EXPECT_EQ(read_bytes(path), "{\n  \"uiLocale\": null\n}\n");
  // A quote and a backslash are escaped, and loading the file back gives the original text.
  ASSERT_TRUE(save(path, Settings{"a\"b\\c"}));
  EXPECT_EQ(read_bytes(path), "{\n  \"uiLocale\": \"a\\\"b\\\\c\"\n}\n");
  EXPECT_EQ(load(path).ui_locale, "a\"b\\c");
}

// Loading keeps only `uiLocale`, so saving what was loaded rewrites the file without `other`.
TEST(SettingsSave, DropsOtherKeysAndKeepsTheFilePrivate) {
  TempDir dir;
  const auto path = dir.path() / "settings.json";
  write_bytes(path, "{\"other\": true, \"uiLocale\": \"it-IT\"}");
  Settings s = load(path);
  ASSERT_EQ(s.ui_locale, "it-IT");
  ASSERT_TRUE(save(path, s));
  EXPECT_EQ(read_bytes(path), "{\n  \"uiLocale\": \"it-IT\"\n}\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Only the permission bits are compared; the file-type bits are masked off.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(SettingsSave, CreatesMissingFolders) {
  TempDir dir;
  // Two folder levels that do not exist yet are created by `save`.
  const auto path = dir.path() / "config" / "ai.quibel.desktop" / "settings.json";
  ASSERT_TRUE(save(path, Settings{"vi-VN"}));
  EXPECT_EQ(read_bytes(path), "{\n  \"uiLocale\": \"vi-VN\"\n}\n");
}

TEST(SettingsSave, FailedWriteLeavesOldFileAndNoTemporary) {
  TempDir dir;
  const auto path = dir.path() / "settings.json";
  ASSERT_TRUE(save(path, Settings{"es-ES"}));
  // A folder where the file should be: the rename fails.
  const auto blocked = dir.path() / "blocked";
  // The inner folder makes `blocked/settings.json` non-empty, so renaming a file over it fails.
  std::filesystem::create_directories(blocked / "settings.json" / "inner");
  auto saved = save(blocked / "settings.json", Settings{"fr-FR"});
  ASSERT_FALSE(saved);
  // Only the `settings.json` folder is left in `blocked`, so the temporary written beside it was
  // removed.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(blocked), {}), 1);
  // A file where the folder should be: creating the folder fails.
  auto under_file = save(path / "settings.json", Settings{"fr-FR"});
  ASSERT_FALSE(under_file);
  // `path` is a regular file, so creating a folder below it fails with `not_a_directory`.
  EXPECT_EQ(under_file.error(), std::errc::not_a_directory);
  EXPECT_EQ(read_bytes(path), "{\n  \"uiLocale\": \"es-ES\"\n}\n");
  // Two entries, `settings.json` and `blocked`: neither failure left a temporary in the top
  // folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);
}

// An absent folder and an empty path both yield no settings path.
TEST(SettingsPath, IsSettingsJsonInTheConfigFolder) {
  EXPECT_EQ(path_in(std::filesystem::path("/c/ai.quibel.desktop")),
            std::filesystem::path("/c/ai.quibel.desktop/settings.json"));
  EXPECT_EQ(path_in(std::nullopt), std::nullopt);
  EXPECT_EQ(path_in(std::filesystem::path()), std::nullopt);
}

}  // namespace
}  // namespace quibel::settings
