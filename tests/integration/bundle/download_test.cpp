// Downloads against a real loopback server (the dev service's bundle host, in this process).
#include "bundle/download.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include "bundle/cache.hpp"
#include "bundle_host.hpp"
#include "deadline.hpp"
#include "server_thread.hpp"
#include "support/unique_fd.hpp"
#include "unit/bundle/loopback_host.hpp"
#include "unit/bundle/test_support.hpp"

namespace fs = std::filesystem;
using bundle_test::slurp;
using bundle_test::spit;
using quibel::bundle::BundleFile;
using quibel::bundle::DownloadError;
using quibel::bundle::Manifest;
using quibel::devserver::Fault;
using Kind = DownloadError::Kind;

namespace {

std::uint64_t inode(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_ino;
}

class DownloadTest : public ::testing::Test {
 protected:
  DownloadTest() : cache_(*quibel::bundle::BundleCache::open(tmp_.path() / "cache")) {
    for (const auto& [path, bytes] : files_) spit(src() / path, bytes);
    host_.emplace(src());
  }
  fs::path src() const { return tmp_.path() / "src"; }

  // A manifest of the named source files with their real digests.
  Manifest manifest_of(const std::string& version, std::initializer_list<std::string> paths) {
    Manifest m;
    m.version = version;
    for (const auto& p : paths) m.files.push_back({p, quibel::bundle::file_sha256(src() / p).value_or("00"), 0});
    return m;
  }

  quibel::Result<void, DownloadError> build(const Manifest& m, std::optional<fs::path> previous = std::nullopt,
                                            quibel::bundle::Progress progress = {}) {
    auto client = quibel::bundle::build_client(limits_);
    EXPECT_TRUE(client);
    return bundle_test::build_into(*client, m, host_->manifest_url(), cache_.staging_for(m.version), previous,
                                   progress);
  }

  bundle_test::TempDir tmp_;
  quibel::bundle::BundleCache cache_;
  std::vector<std::pair<std::string, std::string>> files_{
      {"index.html", "<!doctype html>"}, {"assets/app.js", "console.log(1)"}, {"assets/app.css", "body{}"},
      {"empty.txt", ""}};
  std::optional<bundle_test::LoopbackHost> host_;
  quibel::bundle::ClientLimits limits_{quibel::test::deadline(std::chrono::seconds(5)),
                                      quibel::test::deadline(std::chrono::seconds(5))};
};

}  // namespace

TEST_F(DownloadTest, BuildsAVersionWithProgressAndTheManifestLast) {
  Manifest m = manifest_of("1", {"index.html", "assets/app.js", "assets/app.css"});
  for (char& c : m.files[1].sha256) c = static_cast<char>(std::toupper(c));  // either letter case passes
  std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
  auto r = build(m, std::nullopt, [&](std::uint64_t d, std::uint64_t t) {
    seen.emplace_back(d, t);
    EXPECT_TRUE(fs::exists(cache_.staging_for("1") / m.files[d - 1].path));
  });
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(seen, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{1, 3}, {2, 3}, {3, 3}}));
  for (const auto& f : m.files) EXPECT_EQ(slurp(cache_.staging_for("1") / f.path), slurp(src() / f.path));
  auto cached = quibel::bundle::read_cached(cache_.staging_for("1"));
  ASSERT_TRUE(cached && *cached);
  EXPECT_EQ((*cached)->files.size(), 3u);
}

// A progress callback that throws (here only once) ends the build with its exception, never with
// a manifest over missing files.
TEST_F(DownloadTest, ThrowingProgressEndsTheBuildWithoutAManifest) {
  const Manifest m = manifest_of("1", {"index.html", "assets/app.js", "assets/app.css"});
  bool thrown = false;
  auto once = [&](std::uint64_t, std::uint64_t) {
    if (!std::exchange(thrown, true)) throw std::runtime_error("stop");
  };
  EXPECT_THROW(build(m, std::nullopt, once), std::runtime_error);
  EXPECT_FALSE(fs::exists(cache_.staging_for("1") / ".manifest.json"));
}

// A file that fails stops the files after it: those running end where they are and none starts.
// The files before it go on, so the build still fails with the first failure in manifest order.
TEST_F(DownloadTest, AFailedFileStopsTheFilesAfterIt) {
  std::vector<std::string> paths;
  for (int i = 0; i < 80; ++i) {
    paths.push_back("many/f" + std::to_string(i) + ".js");
    spit(src() / paths.back(), std::string(100, 'x') + std::to_string(i));
  }
  ASSERT_TRUE(host_->host().reload("1"));
  // The files after the failing one stall too, so the transfers beside it cannot race through the
  // list before its 404 is seen, however the machine schedules the host's threads: only slots
  // freed by files 1 to 3 could take new files, and none may once the 404 is in.
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i != 1 && i != 2) host_->host().set_fault(paths[i], *quibel::devserver::parse_fault(i == 3 ? "404" : "stall"));
  }
  Manifest m;
  m.version = "1";
  for (const auto& p : paths) m.files.push_back({p, *quibel::bundle::file_sha256(src() / p), 0});
  limits_ = {quibel::test::deadline(std::chrono::seconds(120)), quibel::test::deadline(std::chrono::seconds(10))};
  // The stalled first file is let go once the host has answered the 404 and then nothing more for
  // a while: at once with the transfers after it stopped, after all the others without.
  std::thread release([&] {
    std::size_t seen = 0;
    quibel::test::eventually([&] {
      const std::size_t now = host_->files_answered();
      return now > 0 && std::exchange(seen, now) == now;
    }, quibel::test::deadline(), std::chrono::milliseconds(300));
    host_->host().release_stalls();
  });
  auto r = build(m);
  release.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::Http) << r.error().text();
  EXPECT_NE(r.error().text().find(paths[3]), std::string::npos) << r.error().text();
  // The first file and at most those running beside the failed one, never the 80.
  EXPECT_LT(host_->files_answered(), 30u);
}

TEST_F(DownloadTest, EmptyListWritesOnlyTheManifest) {
  int calls = 0;
  ASSERT_TRUE(build(manifest_of("e", {}), std::nullopt, [&](auto, auto) { ++calls; }));
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(fs::exists(cache_.staging_for("e") / ".manifest.json"));
}

TEST_F(DownloadTest, ServerFaultsEndTheBuildAndLeaveNoFileUnderItsName) {
  struct Case {
    const char* fault;
    const char* path;
    Kind kind;
  };
  const Case cases[] = {
      {"404", "assets/app.js", Kind::Http},
      {"500", "assets/app.js", Kind::Http},
      {"204", "assets/app.js", Kind::IntegrityMismatch},
      {"wrong", "assets/app.js", Kind::IntegrityMismatch},
      {"stall", "assets/app.js", Kind::Http},
      {"redirect:file:///etc/passwd", "assets/app.js", Kind::Http},
      {"redirect:ftp://127.0.0.1/x", "assets/app.js", Kind::Http},
  };
  limits_ = {std::chrono::milliseconds(300), std::chrono::milliseconds(300)};
  for (const Case& c : cases) {
    host_->host().clear_faults();
    host_->host().set_fault(c.path, *quibel::devserver::parse_fault(c.fault));
    fs::remove_all(cache_.staging_for("1"));
    const Manifest m = manifest_of("1", {"index.html", c.path});
    auto r = build(m);
    ASSERT_FALSE(r) << c.fault;
    EXPECT_EQ(r.error().kind, c.kind) << c.fault << ": " << r.error().text();
    const fs::path dest = cache_.staging_for("1") / c.path;
    EXPECT_FALSE(fs::exists(dest)) << c.fault;
    EXPECT_FALSE(fs::exists(cache_.staging_for("1") / ".manifest.json"));
    if (c.kind == Kind::IntegrityMismatch) {
      EXPECT_EQ(r.error().path, dest.string());
      EXPECT_EQ(r.error().expected, m.files[1].sha256);
      EXPECT_EQ(r.error().got.size(), 64u);
    }
  }
}

TEST_F(DownloadTest, EmptyBodyPassesWhenItsDigestIsThatOfEmptyContent) {
  host_->host().set_fault("empty.txt", *quibel::devserver::parse_fault("204"));
  ASSERT_TRUE(build(manifest_of("1", {"empty.txt"})));
  EXPECT_EQ(fs::file_size(cache_.staging_for("1") / "empty.txt"), 0u);
}

TEST_F(DownloadTest, ReportsTheFirstFailingFileInManifestOrder) {
  host_->host().set_fault("index.html", *quibel::devserver::parse_fault("stall"));
  host_->host().set_fault("assets/app.js", *quibel::devserver::parse_fault("wrong"));
  limits_ = {std::chrono::milliseconds(300), std::chrono::milliseconds(300)};
  auto r = build(manifest_of("1", {"index.html", "assets/app.js"}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::Http) << r.error().text();
}

// A manifest that cannot be written (here one the JSON writer refuses) fails the build with its own
// kind, in the words it always had, and no manifest is left.
TEST_F(DownloadTest, AManifestThatCannotBeWrittenIsItsOwnFailure) {
  Manifest m = manifest_of("1", {"index.html"});
  m.min_shell_version = "\xff";
  auto r = build(m);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::ManifestWrite);
  EXPECT_TRUE(r.error().text().starts_with("manifest URL invalid: write manifest: manifest parse failed: ")) << r.error().text();
  EXPECT_FALSE(fs::exists(cache_.staging_for("1") / ".manifest.json"));
}

TEST_F(DownloadTest, RefusedPathsEndTheBuildBeforeLaterFiles) {
  const char* bad[] = {"a/../b", "/a", "a\\b", "a//b", "./a", "a/", "C:x", "app..js", "", "file:/etc/passwd",
                       "http:evil.example/x", "x:y/z"};
  for (const char* p : bad) {
    Manifest m = manifest_of("1", {"index.html"});
    m.files.push_back({p, "00", 0});
    m.files.push_back({"assets/app.js", *quibel::bundle::file_sha256(src() / "assets/app.js"), 0});
    fs::remove_all(cache_.staging_for("1"));
    auto r = build(m);
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error().text(), std::string("path traversal attempt in manifest: ") + p);
    EXPECT_TRUE(fs::exists(cache_.staging_for("1") / "index.html")) << p;
    EXPECT_FALSE(fs::exists(cache_.staging_for("1") / "assets/app.js")) << p;
  }
  const std::string nul("index.html\0.js", 14);
  EXPECT_FALSE(quibel::bundle::safe_join("/s", nul));
  EXPECT_EQ(*quibel::bundle::safe_join("/s", "a/b.js"), fs::path("/s/a/b.js"));
}

TEST_F(DownloadTest, ReusesUnchangedFilesAndRedownloadsTamperedCopies) {
  Manifest v1 = manifest_of("1", {"index.html", "assets/app.js", "assets/app.css"});
  ASSERT_TRUE(build(v1));
  ASSERT_TRUE(bundle_test::promote(cache_, "1"));
  const fs::path prev = cache_.version_dir("1");
  spit(prev / "assets/app.css", "tampered");

  spit(src() / "index.html", "<!doctype html><p>2");
  ASSERT_TRUE(host_->host().reload("2"));
  Manifest v2 = manifest_of("2", {"index.html", "assets/app.js", "assets/app.css"});
  host_->host().set_fault("assets/app.js", *quibel::devserver::parse_fault("404"));  // must not be fetched
  testing::internal::CaptureStderr();
  auto built = build(v2, prev);
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(built) << "unchanged file was fetched";
  EXPECT_NE(log.find("cached copy of " + (prev / "assets/app.css").string() + " failed integrity; re-downloading"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("app.js"), std::string::npos) << log;
  EXPECT_EQ(log.find("index.html"), std::string::npos) << log;  // changed: its old copy is no candidate
  const fs::path staged = cache_.staging_for("2");
  EXPECT_EQ(inode(staged / "assets/app.js"), inode(prev / "assets/app.js"));
  EXPECT_EQ(slurp(staged / "assets/app.css"), "body{}");
  EXPECT_EQ(slurp(staged / "index.html"), "<!doctype html><p>2");
  EXPECT_EQ(slurp(prev / "assets/app.css"), "tampered");
}

// A copy altered in place with its size and time kept (bit rot, a restore that keeps times) is found
// out by its hash, though this very process checked it when it built the version it belongs to.
TEST_F(DownloadTest, ACopyAlteredInPlaceWithItsSizeAndTimeKeptIsHashedAndFetchedAgain) {
  ASSERT_TRUE(build(manifest_of("1", {"index.html", "assets/app.css"})));
  ASSERT_TRUE(bundle_test::promote(cache_, "1"));
  const fs::path old = cache_.version_dir("1") / "assets/app.css";
  struct stat before {};
  ASSERT_EQ(::stat(old.c_str(), &before), 0);
  {
    std::fstream f(old, std::ios::in | std::ios::out | std::ios::binary);
    f.write("BODY{}", 6);
  }
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, old.c_str(), times, 0), 0);
  struct stat after {};
  ASSERT_EQ(::stat(old.c_str(), &after), 0);
  ASSERT_EQ(after.st_size, before.st_size);
  ASSERT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

  spit(src() / "index.html", "<!doctype html><p>2");
  ASSERT_TRUE(host_->host().reload("2"));
  testing::internal::CaptureStderr();
  auto built = build(manifest_of("2", {"index.html", "assets/app.css"}), cache_.version_dir("1"));
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(built) << built.error().text();
  EXPECT_NE(log.find("cached copy of " + old.string() + " failed integrity; re-downloading"), std::string::npos) << log;
  const fs::path staged = cache_.staging_for("2") / "assets/app.css";
  EXPECT_EQ(slurp(staged), "body{}");
  EXPECT_NE(inode(staged), inode(old));
  EXPECT_EQ(slurp(old), "BODY{}");  // the previous version is never written
}

TEST_F(DownloadTest, PreviousFolderWithoutManifestDownloadsEverything) {
  const fs::path prev = tmp_.path() / "prev";
  spit(prev / "index.html", "<!doctype html>");
  host_->host().set_fault("index.html", *quibel::devserver::parse_fault("wrong"));
  auto r = build(manifest_of("1", {"index.html"}), prev);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::IntegrityMismatch);
}

// A later entry with the path of a reused file replaces the link, never the shared file.
TEST_F(DownloadTest, DuplicatePathAfterAReusedFileLeavesThePreviousVersionIntact) {
  ASSERT_TRUE(build(manifest_of("1", {"assets/app.js"})));
  ASSERT_TRUE(bundle_test::promote(cache_, "1"));
  const fs::path prev = cache_.version_dir("1");
  const std::string before = slurp(prev / "assets/app.js");

  Manifest v2 = manifest_of("2", {"assets/app.js"});
  spit(src() / "assets/app.js", "console.log(2)");
  ASSERT_TRUE(host_->host().reload("2"));
  v2.files.push_back({"assets/app.js", *quibel::bundle::file_sha256(src() / "assets/app.js"), 0});
  ASSERT_TRUE(build(v2, prev));
  EXPECT_EQ(slurp(cache_.staging_for("2") / "assets/app.js"), "console.log(2)");
  EXPECT_EQ(slurp(prev / "assets/app.js"), before);
}

TEST_F(DownloadTest, FetchManifestChecksStatusBodyAndVersion) {
  auto client = quibel::bundle::build_manifest_client();
  ASSERT_TRUE(client);
  // Fetched whole, and checked whole with only the head read (the start's way): the same verdict
  // and the same text either way.
  const auto fetch = [&](const std::string& url) {
    auto whole = quibel::bundle::fetch_manifest(*client, url);
    auto checked = quibel::bundle::fetch_manifest_checked(*client, url);
    EXPECT_EQ(checked.ok(), whole.ok()) << url;
    if (!whole && !checked) {
      EXPECT_EQ(checked.error().text(), whole.error().text());
    }
    if (whole && checked) {
      EXPECT_EQ(checked->head().version, whole->version);
      auto read = checked->manifest();
      EXPECT_TRUE(read && *read->to_json() == *whole->to_json());
    }
    return whole;
  };
  auto ok = fetch(host_->manifest_url());
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->version, "1");
  EXPECT_EQ(ok->files.size(), files_.size());

  for (const char* v : {"..", "", "a/b", " 1.0", "1.0\u00a0", "a\\b"}) {
    Manifest m;
    m.version = v;
    spit(src() / "bundle.json", *m.to_json());
    ASSERT_TRUE(host_->host().reload("x"));
    auto r = fetch(host_->manifest_url());
    ASSERT_FALSE(r) << v;
    EXPECT_EQ(r.error().text(), std::string("path traversal attempt in manifest: ") + v);
  }
  for (const char* body : {"{", R"({"version":"2","files":[{"path":"a","sha256":"b"},{"path":"c"}]})"}) {
    spit(src() / "bundle.json", body);
    ASSERT_TRUE(host_->host().reload("x"));
    auto broken = fetch(host_->manifest_url());
    ASSERT_FALSE(broken) << body;
    EXPECT_TRUE(broken.error().text().starts_with("manifest URL invalid: manifest parse: manifest parse failed: "))
        << broken.error().text();
  }

  host_->host().set_fault("bundle.json", *quibel::devserver::parse_fault("404"));
  auto missing = fetch(host_->manifest_url());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, Kind::Http);
  EXPECT_TRUE(missing.error().text().starts_with("http: HTTP status 404")) << missing.error().text();
  auto scheme = fetch("file:///etc/passwd");
  ASSERT_FALSE(scheme);
  EXPECT_EQ(scheme.error().kind, Kind::Http);
}

TEST(HttpClient, SendsTheUserAgentAndKnowsLoopbackAddresses) {
  httplib::Server server;
  std::string agent;
  server.Get("/ua", [&](const httplib::Request& req, httplib::Response& res) {
    agent = req.get_header_value("User-Agent");
    res.set_content("ok", "text/plain");
  });
  const quibel::devserver::ServerThread serving(server);
  auto r = [&] {  // the client, and its kept-alive connection, end before the server stops
    auto client = quibel::bundle::build_client();
    return client->fetch({"GET", "http://localhost:" + std::to_string(serving.port()) + "/ua", {}, {}});
  }();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(agent, "quibel-desktop/0.0.21");
  for (const char* ip : {"127.0.0.1", "127.255.0.9", "::1", "::ffff:127.0.0.1"})
    EXPECT_TRUE(host::http::is_loopback_address(ip)) << ip;
  for (const char* ip : {"10.0.0.1", "128.0.0.1", "::2", "::ffff:10.0.0.1", "localhost", ""})
    EXPECT_FALSE(host::http::is_loopback_address(ip)) << ip;
}

// Enough files that every transfer loop takes several in turn.
TEST_F(DownloadTest, ManyFilesKeepProgressAndTheFirstFailureInManifestOrder) {
  std::vector<std::string> paths;
  for (int i = 0; i < 60; ++i) {
    paths.push_back("many/f" + std::to_string(i) + ".js");
    spit(src() / paths.back(), "file " + std::to_string(i));
  }
  ASSERT_TRUE(host_->host().reload("1"));
  Manifest m = manifest_of("1", {});
  for (const auto& p : paths) m.files.push_back({p, *quibel::bundle::file_sha256(src() / p), 0});

  const auto caller = std::this_thread::get_id();
  std::vector<std::uint64_t> seen;
  auto r = build(m, std::nullopt, [&](std::uint64_t d, std::uint64_t t) {
    EXPECT_EQ(std::this_thread::get_id(), caller);
    EXPECT_EQ(t, 60u);
    EXPECT_TRUE(fs::exists(cache_.staging_for("1") / m.files[d - 1].path)) << d;
    seen.push_back(d);
  });
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(seen.size(), 60u);
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], i + 1);

  host_->host().set_fault(paths[50], *quibel::devserver::parse_fault("wrong"));
  host_->host().set_fault(paths[20], *quibel::devserver::parse_fault("404"));
  fs::remove_all(cache_.staging_for("1"));
  seen.clear();
  r = build(m, std::nullopt, [&](std::uint64_t d, std::uint64_t) { seen.push_back(d); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::Http) << r.error().text();
  EXPECT_NE(r.error().text().find(paths[20]), std::string::npos) << r.error().text();
  EXPECT_EQ(seen.size(), 20u);
  EXPECT_FALSE(fs::exists(cache_.staging_for("1") / paths[50]));
  EXPECT_FALSE(fs::exists(cache_.staging_for("1") / ".manifest.json"));
}

// Several loops share a run: every transfer ends once, and `between` stops the run on the caller's
// thread even while other transfers are stalled.
TEST(HttpClient, RunSharesTransfersAmongLoopsAndStopsWhenAsked) {
  bundle_test::TempDir tmp;
  for (int i = 0; i < 40; ++i) spit(tmp.path() / ("f" + std::to_string(i)), std::string(1000 + i, 'x'));
  bundle_test::LoopbackHost server(tmp.path());
  auto client = host::http::Client::create(
      {quibel::test::deadline(std::chrono::seconds(5)), quibel::test::deadline(std::chrono::seconds(5)), "t", 8, 4});
  ASSERT_TRUE(client);
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port()) + "/b/f";

  std::vector<std::atomic<int>> ends(40);
  std::vector<std::atomic<std::size_t>> bytes(40);
  std::vector<host::http::Transfer> transfers;
  for (int i = 0; i < 40; ++i)
    transfers.push_back({{"GET", base + std::to_string(i), {}, {}}, 0,
                         [&bytes, i](std::string_view chunk) {
                           bytes[i] += chunk.size();
                           return true;
                         },
                         [&ends, i](quibel::Result<long, host::http::Error> r) {
                           EXPECT_TRUE(r && *r == 200);
                           ++ends[i];
                           return true;
                         },
                         {}});
  const auto caller = std::this_thread::get_id();
  int rounds = 0;
  client->run(transfers, [&] {
    EXPECT_EQ(std::this_thread::get_id(), caller);
    ++rounds;
    return true;
  });
  EXPECT_GT(rounds, 0);
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(ends[i], 1) << i;
    EXPECT_EQ(bytes[i], 1000u + i) << i;
  }

  for (int i = 0; i < 8; ++i) server.host().set_fault("f" + std::to_string(i), *quibel::devserver::parse_fault("stall"));
  std::atomic<int> finished{0};
  for (auto& t : transfers) t.done = [&finished](quibel::Result<long, host::http::Error>) { return ++finished, true; };
  const auto start = std::chrono::steady_clock::now();
  client->run(std::span(transfers).first(8), [&] { return std::chrono::steady_clock::now() - start < std::chrono::milliseconds(200); });
  EXPECT_EQ(finished, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
}

TEST_F(DownloadTest, PruneDuringABuildLeavesItsStagingAlone) {
  host_->host().set_fault("assets/app.js", *quibel::devserver::parse_fault("stall"));
  const Manifest m = manifest_of("1", {"index.html", "assets/app.js"});
  std::optional<quibel::Result<void, DownloadError>> result;
  std::jthread builder([&] { result.emplace(build(m)); });
  // Whatever fails below, the stalled answer is let go before the builder is joined.
  struct Release {
    quibel::devserver::BundleHost& host;
    ~Release() { host.release_stalls(); }
  } release{host_->host()};
  const fs::path first = cache_.staging_for("1") / "index.html";
  quibel::test::eventually([&] { return fs::exists(first); }, quibel::test::deadline(), std::chrono::milliseconds(1));
  ASSERT_TRUE(fs::exists(first));
  ASSERT_TRUE(cache_.prune_other_versions("other"));
  EXPECT_TRUE(fs::exists(first));
  host_->host().release_stalls();
  builder.join();
  ASSERT_TRUE(*result) << result->error().text();
  for (const auto& f : m.files) EXPECT_TRUE(fs::exists(cache_.staging_for("1") / f.path)) << f.path;
}

namespace {

// The entries of `dir`, folders with a trailing "/", in sorted order, walked without following links.
std::vector<std::string> tree_of(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    out.push_back(e.path().lexically_relative(dir).generic_string() + (e.is_directory() && !e.is_symlink() ? "/" : ""));
  std::sort(out.begin(), out.end());
  return out;
}

void make_fifo(const fs::path& p) {
  fs::create_directories(p.parent_path());
  ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0) << p;
}

// One attack case: what it plants in a folder of the cache, with a folder outside it at hand.
struct Planting {
  const char* what;
  void (*plant)(const fs::path& dir, const fs::path& outside);
};

}  // namespace

// Whatever stood at the staging folder (a link to elsewhere, links inside it, leftovers of an
// earlier build) is gone, never followed: the build writes into a real 0700 folder of its own.
TEST_F(DownloadTest, StagingIsMadeAnewAndNothingInItIsFollowed) {
  const fs::path outside = tmp_.path() / "outside";
  const Planting cases[] = {
      {"staging folder is a link",
       [](const fs::path& s, const fs::path& o) {
         fs::create_directories(s.parent_path());
         fs::create_directory_symlink(o, s);
       }},
      {"folder inside it is a link",
       [](const fs::path& s, const fs::path& o) {
         fs::create_directories(s);
         fs::create_directory_symlink(o, s / "assets");
       }},
      {"file inside it is a link",
       [](const fs::path& s, const fs::path& o) {
         fs::create_directories(s);
         fs::create_symlink(o / "index.html", s / "index.html");
       }},
      {"leftovers of an earlier build",
       [](const fs::path& s, const fs::path&) {
         spit(s / "stale.js", "old");
         spit(s / "old/x.js", "old");
         make_fifo(s / "assets/pipe");
         ::chmod(s.c_str(), 0755);
       }},
  };
  const Manifest m = manifest_of("1", {"index.html", "assets/app.js"});
  for (const Planting& c : cases) {
    fs::remove_all(outside);
    fs::remove_all(cache_.staging_for("1"));
    spit(outside / "index.html", "outside");
    c.plant(cache_.staging_for("1"), outside);
    auto r = build(m);
    ASSERT_TRUE(r) << c.what << ": " << r.error().text();
    const fs::path staged = cache_.staging_for("1");
    struct stat st {};
    ASSERT_EQ(::lstat(staged.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << c.what;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << c.what;
    EXPECT_EQ(tree_of(staged), (std::vector<std::string>{".manifest.json", "assets/", "assets/app.js", "index.html"}))
        << c.what;
    EXPECT_EQ(tree_of(outside), (std::vector<std::string>{"index.html"})) << c.what;
    EXPECT_EQ(slurp(outside / "index.html"), "outside") << c.what;
    EXPECT_EQ(slurp(staged / "index.html"), "<!doctype html>") << c.what;
  }
}

// Anything that turns up in the staging folder while the build runs was not written by it: the
// build fails, naming it, and writes no manifest.
TEST_F(DownloadTest, EntriesThatAppearDuringTheBuildFailIt) {
  struct Case {
    const char* entry;
    void (*plant)(const fs::path& p);
  };
  const Case cases[] = {
      {"extra.js", [](const fs::path& p) { spit(p, "planted"); }},
      {"assets/extra.js", [](const fs::path& p) { spit(p, "planted"); }},
      {"assets/link.js", [](const fs::path& p) { fs::create_symlink("app.js", p); }},
      {"pipe", [](const fs::path& p) { make_fifo(p); }},
      {"more", [](const fs::path& p) { fs::create_directories(p); }},
  };
  const Manifest m = manifest_of("1", {"index.html", "assets/app.js", "assets/app.css"});
  for (const Case& c : cases) {
    const fs::path planted = cache_.staging_for("1") / c.entry;
    auto r = build(m, std::nullopt, [&](std::uint64_t done, std::uint64_t) {
      if (done == 1) c.plant(planted);
    });
    ASSERT_FALSE(r) << c.entry;
    EXPECT_EQ(r.error().text(), "io: staging folder holds what the manifest does not list: " + planted.string());
    EXPECT_FALSE(fs::exists(cache_.staging_for("1") / ".manifest.json")) << c.entry;
  }
}

// The previous version's copies are taken only as regular files reached through no link: a linked
// folder never makes the new version share a file outside the cache, and a FIFO never stalls the
// build (which runs under the cache lock).
TEST_F(DownloadTest, ReuseTakesOnlyRegularFilesBeneathThePreviousVersion) {
  const Manifest v1 = manifest_of("1", {"index.html", "assets/app.js", "assets/app.css"});
  const fs::path prev = cache_.version_dir("1");
  const fs::path outside = tmp_.path() / "outside";
  const Planting cases[] = {
      {"folder replaced by a link to a copy elsewhere",
       [](const fs::path& p, const fs::path& o) {
         fs::rename(p / "assets", o);
         fs::create_directory_symlink(o, p / "assets");
       }},
      {"file replaced by a link to a copy elsewhere",
       [](const fs::path& p, const fs::path& o) {
         fs::create_directories(o);
         fs::rename(p / "assets/app.js", o / "app.js");
         fs::create_symlink(o / "app.js", p / "assets/app.js");
       }},
      {"file replaced by a FIFO",
       [](const fs::path& p, const fs::path&) {
         fs::remove(p / "assets/app.js");
         make_fifo(p / "assets/app.js");
       }},
      {"manifest replaced by a FIFO",
       [](const fs::path& p, const fs::path&) {
         fs::remove(p / ".manifest.json");
         make_fifo(p / ".manifest.json");
       }},
  };
  const Manifest v2 = manifest_of("2", {"index.html", "assets/app.js", "assets/app.css"});
  for (const Planting& c : cases) {
    fs::remove_all(prev);
    fs::remove_all(outside);
    ASSERT_TRUE(build(v1));
    ASSERT_TRUE(bundle_test::promote(cache_, "1"));
    c.plant(prev, outside);
    auto built = std::async(std::launch::async, [&] { return build(v2, prev); });
    if (built.wait_for(quibel::test::deadline()) == std::future_status::timeout) {
      // Lets a reader stuck on a FIFO go before failing.
      for (const char* p : {"assets/app.js", ".manifest.json"})
        quibel::support::UniqueFd(::open((prev / p).c_str(), O_WRONLY | O_NONBLOCK));
      ADD_FAILURE() << c.what << ": the build waited on a FIFO";
    }
    auto r = built.get();
    ASSERT_TRUE(r) << c.what << ": " << r.error().text();
    const fs::path staged = cache_.staging_for("2") / "assets/app.js";
    EXPECT_EQ(slurp(staged), "console.log(1)") << c.what;
    if (fs::exists(outside / "app.js")) {
      EXPECT_NE(inode(staged), inode(outside / "app.js")) << c.what;
      EXPECT_EQ(fs::hard_link_count(outside / "app.js"), 1u) << c.what;
    }
    fs::remove_all(cache_.staging_for("2"));
  }
}

// Every name a manifest path may hold reaches the disk and is fetched from its own URL.
TEST_F(DownloadTest, NamesTheManifestMayHoldAreDownloaded) {
  const std::vector<std::string> names{std::string(255, 'n'), "deep/" + std::string(252, 'd') + ".js", "a?b.js",
                                       "c#d.js", "q/?x=1#y"};
  for (const auto& n : names) spit(src() / n, "content of " + n.substr(0, 8));
  ASSERT_TRUE(host_->host().reload("1"));
  Manifest m = manifest_of("1", {});
  for (const auto& n : names) m.files.push_back({n, *quibel::bundle::file_sha256(src() / n), 0});
  auto r = build(m);
  ASSERT_TRUE(r) << r.error().text();
  for (const auto& n : names) EXPECT_EQ(slurp(cache_.staging_for("1") / n), slurp(src() / n)) << n;
}

// Every file is capped whatever the manifest declares, and so is the whole version. A declared size
// is never compared with the bytes: a stale one neither cuts nor fails its file. A file answered
// with an error status fails with that status, whatever the size of its body ("fault", 5 bytes).
TEST_F(DownloadTest, SizeLimitsHoldWhateverTheManifestDeclares) {
  struct Case {
    std::uint64_t declared;  // for every file
    quibel::bundle::SizeLimits limits;
    const char* fault;  // on index.html, or nullptr
    const char* error;  // nullptr: the build succeeds; else the start of its text
  };
  // index.html 15 bytes, assets/app.js 14, assets/app.css 6: 35 in all.
  const Case cases[] = {
      {0, {15, 1000}, nullptr, nullptr},
      {0, {14, 1000}, nullptr, "http: response body larger than 14 bytes"},
      {1000, {14, 1000}, nullptr, "http: response body larger than 14 bytes"},
      {14, {1000, 1000}, nullptr, nullptr},
      {1, {1000, 1000}, nullptr, nullptr},
      {10, {15, 1000}, nullptr, nullptr},
      {0, {1000, 35}, nullptr, nullptr},
      {0, {1000, 34}, nullptr, "http: bundle version larger than 34 bytes"},
      {1, {1000, 1000}, "404", "http: HTTP status 404 for url (http://127.0.0.1:"},
      {0, {4, 1000}, "404", "http: HTTP status 404 for url (http://127.0.0.1:"},
      {0, {1000, 4}, "500", "http: HTTP status 500 for url (http://127.0.0.1:"},
  };
  for (const Case& c : cases) {
    host_->host().clear_faults();
    if (c.fault) host_->host().set_fault("index.html", *quibel::devserver::parse_fault(c.fault));
    Manifest m = manifest_of("1", {"index.html", "assets/app.js", "assets/app.css"});
    for (auto& f : m.files) f.size = c.declared;
    auto client = quibel::bundle::build_client(limits_);
    ASSERT_TRUE(client);
    auto r = bundle_test::build_into(*client, m, host_->manifest_url(), cache_.staging_for("1"), std::nullopt, {},
                                     c.limits);
    const std::string label = std::to_string(c.declared) + "/" + std::to_string(c.limits.file_bytes) + "/" +
                              std::to_string(c.limits.version_bytes) + "/" + (c.fault ? c.fault : "");
    if (c.error == nullptr) {
      EXPECT_TRUE(r) << label << ": " << r.error().text();
      if (r) {
        EXPECT_EQ(slurp(cache_.staging_for("1") / "index.html"), slurp(src() / "index.html")) << label;
      }
    } else {
      ASSERT_FALSE(r) << label;
      EXPECT_TRUE(r.error().text().starts_with(c.error)) << label << ": " << r.error().text();
      EXPECT_FALSE(fs::exists(cache_.staging_for("1") / ".manifest.json")) << label;
    }
  }
}

namespace {

// Sets environment variables for one scope and puts back what was there.
class ScopedEnv {
 public:
  ScopedEnv(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (const auto& [name, value] : vars) {
      const char* old = std::getenv(name);
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      if (value) ::setenv(name, value, 1);
      else ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace

// Plain http is judged by the URL's own host and goes straight there: a proxy on loopback never
// carries it to a remote host, nor sees the loopback requests.
TEST(HttpClient, PlainHttpGoesOnlyStraightToALoopbackHost) {
  httplib::Server proxy;
  std::atomic<int> proxied{0};
  proxy.Get(".*", [&](const httplib::Request&, httplib::Response& res) {
    ++proxied;
    res.set_content("proxied", "text/plain");
  });
  const quibel::devserver::ServerThread serving(proxy);
  const int proxy_port = serving.port();
  bundle_test::TempDir tmp;
  spit(tmp.path() / "f", "direct");
  bundle_test::LoopbackHost host(tmp.path());

  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy_port);
  struct Case {
    std::string url;
    const char* body;  // nullptr: refused
  };
  const std::string port = std::to_string(host.port());
  const Case cases[] = {
      {"http://192.0.2.1/f", nullptr},
      {"http://remote.invalid/f", nullptr},
      {"http://127.0.0.1:" + port + "/b/f", "direct"},
      {"http://localhost:" + port + "/b/f", "direct"},
      {"http://[::ffff:127.0.0.1]:" + port + "/b/f", "direct"},
  };
  {
    ScopedEnv env{{"http_proxy", proxy_url.c_str()}, {"HTTP_PROXY", proxy_url.c_str()},
                  {"all_proxy", proxy_url.c_str()},  {"ALL_PROXY", proxy_url.c_str()},
                  {"no_proxy", nullptr},             {"NO_PROXY", nullptr}};
    auto client = host::http::Client::create(
        {quibel::test::deadline(std::chrono::seconds(5)), quibel::test::deadline(std::chrono::seconds(5)), "t", 8, 1});
    ASSERT_TRUE(client);
    for (const Case& c : cases) {
      auto r = client->fetch({"GET", c.url, {}, {}});
      if (c.body == nullptr) {
        ASSERT_FALSE(r) << c.url << " answered " << r->body;
        EXPECT_EQ(r.error().message, "plain http is allowed only to a loopback address") << c.url;
      } else {
        ASSERT_TRUE(r) << c.url << ": " << r.error().message;
        EXPECT_EQ(r->body, c.body) << c.url;
      }
    }
  }
  EXPECT_EQ(proxied, 0);
}
