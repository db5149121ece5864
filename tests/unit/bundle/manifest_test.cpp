/*
 * Checks how manifests are read, stored, compared and resolved to download addresses.
 * Manifest::from_slice parses JSON in an object form or a positional array form, and
 * ManifestHead::from_slice must reach the same verdict, with the same error detail, on the same
 * text. write_cached and the read_cached family store and read ".manifest.json" inside a version
 * folder; they tell a missing file (an empty optional) from a broken one (Parse) and from one that
 * cannot be read (Io). The remaining tests cover diff_against, is_older_release_than across time
 * offsets, and url_for's refusals to leave the base.
 */
#include "bundle/manifest.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>

#include "bundle/io_error.hpp"
#include "bundle/manifest_memo.hpp"
#include "unit/bundle/test_support.hpp"

namespace fs = std::filesystem;
using quibel::bundle::BundleFile;
using quibel::bundle::Manifest;
using quibel::bundle::ManifestError;
using quibel::bundle::ManifestHead;

namespace {

using bundle_test::slurp;

// The smallest manifest every reader accepts, reused as a known-good document by the cache tests
// below.
const char* kMinimal = R"({"version":"1","files":[]})";

}  // namespace

// Each case is judged by both readers. Positional arrays need exactly six elements, so seven fail.
// Repeated keys are allowed inside unknown values but not for known fields. An explicit null is
// refused even for optional strings. A size must be a plain non-negative integer that fits in 64
// bits: 18446744073709551616 is one past that limit. Leading zeros, exponents, trailing commas,
// text after the document, invalid UTF-8 and raw control characters are all refused.
TEST(ManifestParse, AcceptsAndRefuses) {
  struct Case {
    const char* json;
    bool ok;
  };
  const Case cases[] = {
      {kMinimal, true},
      {R"(  {"version":"1","files":[],"extra":{"a":[1,null]},"n":5,"z":null}  )", true},
      {R"({"version":"1","files":[{"path":"a","sha256":"b","size":7,"x":null}]})", true},
      {R"(["1","","index.html","","",[["a","b"],["c","d",3]]])", true},
      {R"({"version":"1","files":[],"extra":{"k":1,"k":2}})", true},  // duplicates in skipped values are fine
      {R"({"files":[]})", false},
      {R"({"version":"1"})", false},
      {R"(["1"])", false},
      {R"(["1","","","","",[],7])", false},
      {R"({"version":"1","version":"2","files":[]})", false},
      {R"({"version":"1","files":[{"path":"a","path":"b","sha256":"c"}]})", false},
      {R"({"version":null,"files":[]})", false},
      {R"({"version":"1","base_url":null,"files":[]})", false},
      {R"({"version":1,"files":[]})", false},
      {R"({"version":"1","files":{}})", false},
      {R"({"version":"1","files":[{"path":"a","sha256":"b","size":-1}]})", false},
      {R"({"version":"1","files":[{"path":"a","sha256":"b","size":1.5}]})", false},
      {R"({"version":"1","files":[{"path":"a","sha256":"b","size":18446744073709551616}]})", false},
      {R"({"version":"1","files":[{"path":"a"}]})", false},
      {R"({"version":"1","files":[{"path":"a","sha256":"b"},{"path":"c","sha256":"d"},{"path":"e"}]})", false},
      {R"({"version":"1","files":[{"path":"a","sha256":"b"},{"path":"c","sha256":"d","size":"1"}]})", false},
      {R"({"version":"1","files":[{"path":"a","sha256":"b"},{"path":"c","sha256":"d"}],"files":[]})", false},
      {R"({"version":"1","files":[]} x)", false},
      {R"({"version":"1","files":[]}{})", false},
      {"{\"version\":\"\xff\",\"files\":[]}", false},
      {R"({"version":"1","files":[{"path":"a","sha256":"b","size":01}]})", false},
      {R"({"version":"1","files":[{"path":"a","sha256":"b","size":1e3}]})", false},
      {R"({"version":"1","files":[{"path":"a","sha256":"b"},]})", false},
      {R"({"version":"1","files":[],})", false},
      {R"({"version":"1","files":[]]})", false},
      {"{\"version\":\"1\x01\",\"files\":[]}", false},
      {"", false},
      {"[]", false},
      {"\"text\"", false},
  };
  for (const Case& c : cases) {
    auto m = Manifest::from_slice(c.json);
    EXPECT_EQ(m.ok(), c.ok) << c.json;
    // Every refusal, whether from the JSON syntax or the record shape, is reported as Parse with
    // the common prefix.
    if (!m) {
      EXPECT_EQ(m.error().kind, ManifestError::Kind::Parse);
      EXPECT_TRUE(m.error().text().starts_with("manifest parse failed: ")) << m.error().text();
    }
    // The head alone is read from the whole document too: the same verdict, in the same words.
    auto head = ManifestHead::from_slice(c.json);
    // ASSERT rather than EXPECT, because the branches below dereference whichever side succeeded.
    ASSERT_EQ(head.ok(), m.ok()) << c.json;
    if (m) {
      EXPECT_EQ(head->version, m->version) << c.json;
      EXPECT_EQ(head->entrypoint, m->entrypoint) << c.json;
      EXPECT_EQ(head->released_at, m->released_at) << c.json;
    } else {
      // Comparing detail rather than text() pins the readers to the same underlying message, not
      // just the same prefix.
      EXPECT_EQ(head.error().kind, m.error().kind) << c.json;
      EXPECT_EQ(head.error().detail, m.error().detail) << c.json;
    }
  }
}

// Absent optional strings read as empty, except entrypoint, which defaults to "index.html", and an
// absent size reads as 0. Because the positional form must serialise like the object form, its
// third element lands where entrypoint does, and a two-element file entry gets size 0.
TEST(ManifestParse, DefaultsAndPositionalFormMatchObjectForm) {
  auto m = Manifest::from_slice(R"({"version":"1","files":[{"path":"a","sha256":"b"}]})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->base_url, "");
  EXPECT_EQ(m->entrypoint, "index.html");
  EXPECT_EQ(m->min_shell_version, "");
  EXPECT_EQ(m->released_at, "");
  EXPECT_EQ(m->files.at(0).size, 0u);
  auto p = Manifest::from_slice(R"(["1","","index.html","","",[["a","b"]]])");
  ASSERT_TRUE(p);
  // Comparing the serialised output makes every field count, including the defaulted ones.
  EXPECT_EQ(*p->to_json(), *m->to_json());
}

// A manifest in the plain form a bundle host writes reads as the same manifest with an escape in
// it, which only the general reader takes.
TEST(ManifestParse, PlainAndGeneralFormsReadAlike) {
  struct Case {
    const char* plain;
    const char* escaped;
  };
  const Case cases[] = {
      {R"({"files":[{"size":18446744073709551615,"path":"a/b.js","sha256":"AB"},{"sha256":"c","path":"d","size":0}],
          "version":"1","base_url":"https://h/x/","entrypoint":"e.html","min_shell_version":"1.0","released_at":"2024-05-01T10:00:00Z"})",
       R"({"files":[{"size":18446744073709551615,"path":"a\/b.js","sha256":"AB"},{"sha256":"c","path":"d","size":0}],
          "version":"1","base_url":"https://h/x/","entrypoint":"e.html","min_shell_version":"1.0","released_at":"2024-05-01T10:00:00Z"})"},
      {"\t{ \"version\" :\r\n\"1\" , \"files\" : [ ] }\n", R"({"version":"\u0031","files":[]})"},
      {R"({"version":"1","files":[{"path":"p","sha256":"s"}],"entrypoint":""})", R"({"version":"1","files":[{"path":"\u0070","sha256":"s"}],"entrypoint":""})"},
  };
  for (const Case& c : cases) {
    auto plain = Manifest::from_slice(c.plain);
    auto general = Manifest::from_slice(c.escaped);
    ASSERT_TRUE(plain && general) << c.plain;
    // Equal serialisations show that the escape was decoded to the same character the plain text
    // holds.
    EXPECT_EQ(*plain->to_json(), *general->to_json()) << c.plain;
  }
}

// A missing top-level field is reported against struct Manifest, while one missing inside a file
// entry is reported against struct BundleFile.
TEST(ManifestParse, NamesTheRecordInMessages) {
  auto m = Manifest::from_slice(R"({"files":[]})");
  ASSERT_FALSE(m);
  EXPECT_NE(m.error().detail.find("struct Manifest"), std::string::npos) << m.error().detail;
  auto f = Manifest::from_slice(R"({"version":"1","files":[{"path":"a"}]})");
  ASSERT_FALSE(f);
  EXPECT_NE(f.error().detail.find("struct BundleFile"), std::string::npos) << f.error().detail;
}

// Faults are found in the record's field order, not the text's. In the first case the null version
// is reported, although the bad path appears earlier in the text. In the third, the missing sha256
// of the first entry is reported before its array-typed path. In the sixth, the duplicate version
// wins over the duplicate files that precede it. A truncated document yields the JSON parser's own
// message.
TEST(ManifestParse, ReportsTheFirstFaultInFieldOrder) {
  struct Case {
    const char* json;
    const char* detail;
  };
  const Case cases[] = {
      {R"({"files":[{"path":1}],"version":null})", "invalid type: null, expected a string"},
      {R"({"files":[1,{"path":"a"}],"version":"x"})", "invalid type: integer `1`, expected struct BundleFile"},
      {R"({"files":[{"path":[1]},{"sha256":{}}],"version":"x"})", "missing field `sha256` in struct BundleFile"},
      {R"({"version":{"a":1},"files":"x"})", "invalid type: map, expected a string"},
      {R"({"version":"1","files":[["a"],["a","b","c","d"]]})", "invalid length 1, expected struct BundleFile with 3 elements"},
      {R"({"version":"1","files":[],"files":[],"version":"2"})", "duplicate field `version` in struct Manifest"},
      {R"({"version":"1","files":[{"size":"9","path":null,"sha256":"s"}]})", "invalid type: null, expected a string"},
      {R"({"version":"1","files":[{"size":[],"path":"p","sha256":"s"}]})", "invalid type: sequence, expected u64"},
      {R"(["1",null,"","","",{}])", "invalid type: null, expected a string"},
      {R"({"version":"1","files":[{"path":"a","sha256":"b"}] )", nullptr},  // the parser's message
  };
  for (const Case& c : cases) {
    auto m = Manifest::from_slice(c.json);
    ASSERT_FALSE(m) << c.json;
    if (c.detail) EXPECT_EQ(m.error().detail, c.detail) << c.json;
    else EXPECT_TRUE(m.error().detail.starts_with("[json.exception.parse_error")) << m.error().detail;
    auto head = ManifestHead::from_slice(c.json);
    ASSERT_FALSE(head) << c.json;
    EXPECT_EQ(head.error().detail, m.error().detail) << c.json;
  }
}

// The input carries unknown keys, fields out of order and the 64-bit maximum size. The file
// written must match the fixture byte for byte, and reading it back must serialise to those same
// bytes.
TEST(ManifestCached, WritesTheGoldenFormAndReadsItBack) {
  bundle_test::TempDir tmp;
  const fs::path& dir = tmp.path();
  auto m = Manifest::from_slice(
      R"({"files":[{"path":"index.html","sha256":"ab","extra":1},{"size":18446744073709551615,"path":"assets/app.js","sha256":"CD"}],
          "released_at":"2024-05-01T10:00:00+02:00","version":"1.2.0","junk":{"x":null}})");
  ASSERT_TRUE(m) << m.error().text();
  ASSERT_TRUE(quibel::bundle::write_cached(dir, *m));
  // The fixture folder comes from the QUIBEL_TEST_FIXTURES environment variable, which the test
  // run must set.
  const std::string golden = slurp(fs::path(std::getenv("QUIBEL_TEST_FIXTURES")) / "bundle/manifest_golden.json");
  EXPECT_EQ(slurp(dir / ".manifest.json"), golden);
  auto back = quibel::bundle::read_cached(dir);
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(*(*back)->to_json(), golden);

  // A default-constructed Manifest with no files still writes an empty "files" array, in the
  // spaced "key": value layout.
  Manifest empty;
  empty.version = "e";
  EXPECT_NE(empty.to_json()->find("\"files\": []"), std::string::npos);
}

// A cached manifest dated after 2262 (ext4 allows it) is read, remembered and read again; one count
// of nanoseconds since 1970 cannot hold its time.
TEST(ManifestCached, AFileDatedAfter2262IsReadAndRememberedAsAnyOther) {
  bundle_test::TempDir tmp;
  const fs::path& dir = tmp.path();
  auto m = Manifest::from_slice(kMinimal);
  ASSERT_TRUE(m) << m.error().text();
  ASSERT_TRUE(quibel::bundle::write_cached(dir, *m));
  // UTIME_OMIT leaves the access time as it is; only the modification time moves. Eleven billion
  // seconds times a billion nanoseconds is about 1.1e19, beyond the roughly 9.2e18 an int64 can
  // hold.
  const struct timespec times[2] = {{0, UTIME_OMIT}, {std::int64_t{11'000'000'000}, 999'999'999}};  // the year 2318
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / ".manifest.json").c_str(), times, 0), 0);
  // Two rounds: the first reads the file, and the second must also accept the manifest remembered
  // from the first, under that same timestamp.
  for (int round = 0; round < 2; ++round) {
    auto back = quibel::bundle::read_cached_shared(dir);
    ASSERT_TRUE(back && *back) << round;
    EXPECT_EQ((*back)->version, m->version) << round;
  }
}

TEST(ManifestCached, TellsMissingFromBrokenFromUnreadable) {
  bundle_test::TempDir tmp;
  const fs::path& dir = tmp.path();
  // A missing file is success with no manifest, not an error.
  auto none = quibel::bundle::read_cached(dir);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  {
    // The scope closes the stream, so "{}" is flushed before it is read; it parses but lacks
    // required fields, hence Parse.
    std::ofstream(dir / ".manifest.json") << "{}";
  }
  auto broken = quibel::bundle::read_cached(dir);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, ManifestError::Kind::Parse);
  fs::remove(dir / ".manifest.json");
  // A folder in the file's place cannot be read as a file, so the failure is Io rather than Parse.
  fs::create_directory(dir / ".manifest.json");
  auto folder = quibel::bundle::read_cached(dir);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().kind, ManifestError::Kind::Io);
  // Neither a FIFO in its place (nobody writes it: no wait) nor a file past the bound is read.
  fs::remove(dir / ".manifest.json");
  // With nothing writing the FIFO, opening it for reading would block; the exact text shows it is
  // refused by file type before being read.
  ASSERT_EQ(::mkfifo((dir / ".manifest.json").c_str(), 0600), 0);
  auto fifo = quibel::bundle::read_cached(dir);
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().text(), "io error: not a regular file: " + (dir / ".manifest.json").string());
  fs::remove(dir / ".manifest.json");
  std::ofstream(dir / ".manifest.json") << kMinimal;
  // Resizing leaves a sparse file one byte past kMaxWholeFileBytes; the size check must refuse it
  // as Io without reading the contents.
  fs::resize_file(dir / ".manifest.json", quibel::bundle::kMaxWholeFileBytes + 1);  // sparse
  auto large = quibel::bundle::read_cached(dir);
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error().kind, ManifestError::Kind::Io);
}

// The head of a cached manifest is read from the whole file: a fault in its last file entry makes
// it as broken as for read_cached, also when the head was remembered from an earlier reading.
TEST(ManifestCached, TheHeadIsCheckedWhole) {
  bundle_test::TempDir tmp;
  const fs::path& dir = tmp.path();
  const std::string good = R"({"version":"1","entrypoint":"e.html","files":[{"path":"a","sha256":"b"},{"path":"c","sha256":"d"}]})";
  std::ofstream(dir / ".manifest.json") << good;
  auto head = quibel::bundle::read_cached_head(dir);
  ASSERT_TRUE(head && *head);
  EXPECT_EQ((*head)->entrypoint, "e.html");
  // Reading the whole manifest here puts it in memory alongside the head, so the next head read
  // could be served from memory.
  ASSERT_TRUE(quibel::bundle::read_cached(dir));  // the whole manifest remembered beside its head
  // Same head as before; only the last file entry loses its sha256.
  std::ofstream(dir / ".manifest.json") << R"({"version":"1","entrypoint":"e.html","files":[{"path":"a","sha256":"b"},{"path":"c"}]})";
  auto broken = quibel::bundle::read_cached_head(dir);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, ManifestError::Kind::Parse);
  // The detail names the missing field, showing that the whole file was parsed anew rather than
  // the remembered head reused.
  EXPECT_NE(broken.error().detail.find("sha256"), std::string::npos) << broken.error().detail;
  fs::remove(dir / ".manifest.json");
  // Once the file is removed, the head read reports "none" rather than an error or the remembered
  // head.
  auto none = quibel::bundle::read_cached_head(dir);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

// changed lists next's entries whose path and hash pair has no match in prev. prev's two "c"
// entries collapse to the later one, "cc", so next's "c" matches. Hashes compare case-sensitively,
// so "bb" differs from "BB". next's second "a" ("zz") differs from prev's "aa".
TEST(ManifestDiff, ListsEntriesThatCannotBeTakenOver) {
  auto prev = Manifest::from_slice(
      R"({"version":"1","files":[{"path":"a","sha256":"aa"},{"path":"b","sha256":"BB"},{"path":"c","sha256":"x"},{"path":"c","sha256":"cc"}]})");
  auto next = Manifest::from_slice(
      R"({"version":"2","files":[{"path":"a","sha256":"aa"},{"path":"b","sha256":"bb"},{"path":"c","sha256":"cc"},{"path":"d","sha256":"dd"},{"path":"a","sha256":"zz"}]})");
  ASSERT_TRUE(prev && next);
  auto paths = [](const quibel::bundle::ManifestDiff& d) {
    std::string s;
    for (const BundleFile* f : d.changed) s += f->path + ":" + f->sha256 + " ";
    return s;
  };
  EXPECT_EQ(paths(next->diff_against(&*prev)), "b:bb d:dd a:zz ");
  // With no previous manifest, every entry is changed, in file order, duplicates included.
  EXPECT_EQ(paths(next->diff_against(nullptr)), "a:aa b:bb c:cc d:dd a:zz ");
  // Against itself, next's map keeps "a"→"zz", so its own first "a":"aa" finds no match.
  EXPECT_EQ(paths(next->diff_against(&*next)), "a:aa ");  // the later "a" wins in the map
  // The entries are pointers into the manifest's own files vector, so they stay valid only while
  // that manifest lives.
  EXPECT_EQ(next->diff_against(&*next).changed.front(), &next->files[0]);
}

// Timestamps are compared as instants: 10:00 at +02:00 is 08:00 UTC, an hour before 09:00Z, so it
// is older. A lowercase t or z and a "-00:00" offset are accepted, and fractions compare by value
// (.1 equals .10000). If either side is empty, lacks an offset, uses a space separator, names a
// day that does not exist, has hour 24, has a dangling dot or trailing space, the answer is false.
TEST(ManifestRelease, ComparesInstantsAcrossOffsets) {
  struct Case {
    const char* mine;
    const char* other;
    bool older;
  };
  const Case cases[] = {
      {"2024-05-01T10:00:00+02:00", "2024-05-01T09:00:00Z", true},
      {"2024-05-01T09:00:00Z", "2024-05-01T10:00:00+02:00", false},
      {"2024-05-01T08:00:00Z", "2024-05-01T10:00:00+02:00", false},  // same instant
      {"2024-05-01T10:00:00+02:00", "2024-05-01T08:00:00z", false},
      {"2024-05-01t07:59:59.5-00:00", "2024-05-01T08:00:00Z", true},
      {"2024-05-01T08:00:00.1Z", "2024-05-01T08:00:00.10000Z", false},
      {"2024-05-01T08:00:00.09Z", "2024-05-01T08:00:00.1Z", true},
      {"2023-12-31T23:00:00-02:00", "2024-01-01T00:30:00Z", false},
      {"2024-02-29T00:00:00Z", "2024-03-01T00:00:00Z", true},
      {"", "2024-05-01T08:00:00Z", false},
      {"2024-05-01T08:00:00Z", "", false},
      {"2024-05-01T08:00:00", "2024-06-01T08:00:00Z", false},    // no offset
      {"2024-05-01 08:00:00Z", "2024-06-01T08:00:00Z", false},
      {"2023-02-29T08:00:00Z", "2024-06-01T08:00:00Z", false},   // no such day
      {"2024-05-01T24:00:00Z", "2024-06-01T08:00:00Z", false},
      {"2024-05-01T08:00:00.Z", "2024-06-01T08:00:00Z", false},
      {"2024-05-01T08:00:00Z ", "2024-06-01T08:00:00Z", false},
  };
  for (const Case& c : cases) {
    // Only released_at is set; the other fields keep their defaults.
    Manifest a, b;
    a.released_at = c.mine;
    b.released_at = c.other;
    EXPECT_EQ(a.is_older_release_than(b), c.older) << c.mine << " vs " << c.other;
  }
}

// An empty base_url resolves against the folder of the fallback manifest URL, and a base without a
// trailing slash is treated as a folder. Only http and https are accepted. A path that starts like
// a scheme, a rooted path, "//" or ".." that climbs out is refused, while a colon after a slash is
// kept. "?", "#" and spaces in a file name are percent-encoded, and the base's own query and
// fragment are dropped. Every refusal carries the same text.
TEST(ManifestUrl, ResolvesAgainstTheBaseAndRefusesOtherSchemes) {
  struct Case {
    const char* base_url;
    const char* fallback;
    const char* path;
    const char* url;  // nullptr: InvalidBaseUrl
  };
  const Case cases[] = {
      {"", "https://h.example/user/stable/bundle.json", "assets/app.js", "https://h.example/user/stable/assets/app.js"},
      {"https://cdn.example/x/y", "https://h.example/b.json", "assets/app.js", "https://cdn.example/x/y/assets/app.js"},
      {"https://cdn.example/x/y/", "https://h.example/b.json", "assets/app.js", "https://cdn.example/x/y/assets/app.js"},
      {"http://127.0.0.1:8080", "", "a b.js", "http://127.0.0.1:8080/a%20b.js"},
      {"x/y", "https://h.example/b.json", "a.js", nullptr},
      {"", "not a url", "a.js", nullptr},
      {"file:///srv/bundle/", "https://h.example/b.json", "a.js", nullptr},
      {"ftp://h.example/", "https://h.example/b.json", "a.js", nullptr},
      {"", "https://h.example/user/bundle.json", "file:/etc/passwd", nullptr},
      {"", "https://h.example/user/bundle.json", "http:evil.example/x", nullptr},
      {"", "https://h.example/user/bundle.json", "javascript:alert(1)", nullptr},
      {"", "https://h.example/user/bundle.json", "C:x", nullptr},
      {"", "https://h.example/user/bundle.json", "a/b:c.js", "https://h.example/user/a/b:c.js"},
      // Whatever ran before, a file never leaves the base's host or folder...
      {"", "https://h.example/user/bundle.json", "//other.host/x", nullptr},
      {"", "https://h.example/user/bundle.json", "/x", nullptr},
      {"", "https://h.example/bundle.json", "/x", nullptr},
      {"", "https://h.example/user/bundle.json", "../x", nullptr},
      {"", "https://h.example/bundle.json", "../x", nullptr},
      {"https://cdn.example/x/y", "https://h.example/b.json", "a/../../z", nullptr},
      {"https://cdn.example/x/y", "https://h.example/b.json", "a/..", nullptr},
      // ...and "?" and "#" belong to its name.
      {"", "https://h.example/user/bundle.json?sig=1", "a?b.js", "https://h.example/user/a%3Fb.js"},
      {"", "https://h.example/user/bundle.json", "a#b.js", "https://h.example/user/a%23b.js"},
      {"https://cdn.example/x", "https://h.example/b.json", "d/?#.js", "https://cdn.example/x/d/%3F%23.js"},
      // The base's own query and fragment are dropped before the file is joined to it.
      {"https://h.example/x/#frag", "https://h.example/b.json", "a.js", "https://h.example/x/a.js"},
      {"https://h.example/x#frag", "https://h.example/b.json", "a.js", "https://h.example/x/a.js"},
      {"https://h.example/x?v=2", "https://h.example/b.json", "a.js", "https://h.example/x/a.js"},
      {"", "https://h.example/user/bundle.json?sig=1#f/g", "a.js", "https://h.example/user/a.js"},
      {"", "https://h.example/user/bundle.json#f/g", "a.js", "https://h.example/user/a.js"},
  };
  for (const Case& c : cases) {
    Manifest m;
    m.base_url = c.base_url;
    // BundleFile is built in order path, sha256, size; only the path affects the address.
    auto url = m.url_for(BundleFile{c.path, "", 0}, c.fallback);
    if (c.url == nullptr) {
      ASSERT_FALSE(url) << c.path << " -> " << *url;
      EXPECT_EQ(url.error().text(), "base_url is not a valid URL");
    } else {
      ASSERT_TRUE(url) << c.base_url << " + " << c.path;
      EXPECT_EQ(*url, c.url);
    }
  }
}
