#include "bundle/protocol.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "unit/bundle/test_support.hpp"

namespace fs = std::filesystem;
using bundle_test::spit;
using quibel::bundle::BundleCache;
using quibel::bundle::ProtocolState;

namespace {

// The body of a reply: the text, or the bytes of the handed-over file.
std::string body_of(const host::SchemeResponse& r) {
  if (const auto* s = std::get_if<std::string>(&r.body)) return *s;
  const auto& f = std::get<host::FileBody>(r.body);
  std::string out(f.size(), '\0');
  EXPECT_EQ(::pread(f.fd(), out.data(), out.size(), 0), static_cast<ssize_t>(out.size()));
  return out;
}

host::SchemeResponse get(ProtocolState& state, const std::string& path) {
  return quibel::bundle::serve(state, host::SchemeRequest{"GET", "app://localhost" + path, path, {}, {}});
}

// Changes made outside set_current (another process's, as far as the handler knows) are seen by
// the first request made this long after them.
void let_change_settle() { std::this_thread::sleep_for(quibel::bundle::CurrentView::kOthersSeenWithin); }

std::string header(const host::SchemeResponse& r, const std::string& name) {
  for (const auto& [k, v] : r.headers)
    if (k == name) return v;
  return "";
}

class ServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = BundleCache::open(tmp_.path());
    ASSERT_TRUE(c);
    cache_.emplace(std::move(*c));
    const fs::path v = cache_->version_dir("1");
    for (const char* f : {"index.html", "assets/app.js", "Assets/app.js", "LOGO.SVG", "noext", "a b.txt", "b",
                          "a:b", "style.CSS", "x.woff2", "x.png", "x.unknownext", ".htaccess", "data.map"})
      spit(v / f, std::string("content of ") + f);
    spit(v / ".manifest.json", R"({"version":"1","files":[]})");
    ASSERT_TRUE(cache_->set_current("1"));
    state_.emplace(*cache_);
  }
  bundle_test::TempDir tmp_;
  std::optional<BundleCache> cache_;
  std::optional<ProtocolState> state_;
};

}  // namespace

TEST_F(ServeTest, AnswersByTheTable) {
  constexpr const char* kHtml = "text/html; charset=utf-8";
  constexpr const char* kPlain = "text/plain; charset=utf-8";
  constexpr const char* kImmutable = "public, max-age=31536000, immutable";
  struct Case {
    const char* path;
    int status;
    const char* type;
    const char* cache;  // "" for error replies
    const char* file;   // expected body file, or nullptr for the error text
  };
  const Case cases[] = {
      {"/", 200, kHtml, "no-cache", "index.html"},
      {"", 200, kHtml, "no-cache", "index.html"},
      {"//index.html", 200, kHtml, "no-cache", "index.html"},
      {"/index.html?x=1", 200, kHtml, "no-cache", "index.html"},
      {"/assets/app.js", 200, "application/javascript; charset=utf-8", kImmutable, "assets/app.js"},
      {"/Assets/app.js", 200, "application/javascript; charset=utf-8", "no-cache", "Assets/app.js"},
      {"/LOGO.SVG", 200, "image/svg+xml", "no-cache", "LOGO.SVG"},
      {"/style.CSS", 200, "text/css; charset=utf-8", "no-cache", "style.CSS"},
      {"/data.map", 200, "application/json; charset=utf-8", "no-cache", "data.map"},
      {"/x.woff2", 200, "font/woff2", "no-cache", "x.woff2"},
      {"/x.png", 200, "image/png", "no-cache", "x.png"},
      {"/noext", 200, "application/octet-stream", "no-cache", "noext"},
      {"/x.unknownext", 200, "application/octet-stream", "no-cache", "x.unknownext"},
      {"/.htaccess", 200, "application/octet-stream", "no-cache", ".htaccess"},
      {"/a/../b", 404, kPlain, "", nullptr},
      {"/a/./b", 404, kPlain, "", nullptr},
      {"/assets//app.js", 404, kPlain, "", nullptr},
      {"/assets/", 404, kPlain, "", nullptr},
      {"/a:b", 404, kPlain, "", nullptr},
      {"/a\\b", 404, kPlain, "", nullptr},
      {"/a%20b.txt", 404, kPlain, "", nullptr},
      {"/missing.js", 404, kPlain, "", nullptr},
      {"/assets", 500, kPlain, "", nullptr},
      {"/index.html/x", 500, kPlain, "", nullptr},
  };
  for (const Case& c : cases) {
    auto r = get(*state_, c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(header(r, "Content-Type"), c.type) << c.path;
    if (c.status == 200) {
      ASSERT_EQ(r.headers.size(), 2u) << c.path;
      EXPECT_EQ(r.headers[0].first, "Content-Type");
      EXPECT_EQ(r.headers[1].first, "Cache-Control");
      EXPECT_EQ(r.headers[1].second, c.cache) << c.path;
      EXPECT_TRUE(std::holds_alternative<host::FileBody>(r.body)) << c.path;
      EXPECT_EQ(body_of(r), std::string("content of ") + c.file) << c.path;
    } else {
      EXPECT_EQ(body_of(r), c.status == 404 ? "not found" : "internal error") << c.path;
    }
  }
}

TEST_F(ServeTest, EntrypointAndAssetsRuleFollowTheManifest) {
  spit(cache_->version_dir("1") / ".manifest.json", R"({"version":"1","entrypoint":"assets/app.js","files":[]})");
  let_change_settle();
  auto r = get(*state_, "/");
  EXPECT_EQ(body_of(r), "content of assets/app.js");
  EXPECT_EQ(header(r, "Cache-Control"), "public, max-age=31536000, immutable");
}

TEST_F(ServeTest, FollowsThePointerAndAnswers404WithoutAVersion) {
  EXPECT_EQ(body_of(get(*state_, "/index.html")), "content of index.html");
  const fs::path v2 = cache_->version_dir("2");
  spit(v2 / "index.html", "second");
  spit(v2 / ".manifest.json", R"({"version":"2","files":[]})");
  ASSERT_TRUE(cache_->set_current("2"));
  EXPECT_EQ(body_of(get(*state_, "/index.html")), "second");

  // A manifest broken in its last file entry is no manifest, although only its entrypoint is served.
  spit(v2 / ".manifest.json", R"({"version":"2","files":[{"path":"index.html","sha256":"s"},{"path":"x"}]})");
  let_change_settle();
  EXPECT_EQ(get(*state_, "/index.html").status, 404);
  spit(v2 / ".manifest.json", R"({"version":"2","files":[]})");
  let_change_settle();
  EXPECT_EQ(body_of(get(*state_, "/index.html")), "second");

  fs::remove(v2 / ".manifest.json");
  let_change_settle();
  EXPECT_EQ(get(*state_, "/index.html").status, 404);
  fs::remove(tmp_.path() / "current.json");
  let_change_settle();
  EXPECT_EQ(get(*state_, "/").status, 404);
}

// Files are served only from beneath the version's folder through no link: a link anywhere on the
// path answers as a missing file, whatever it points at.
TEST_F(ServeTest, LinksAnywhereOnThePathAnswer404) {
  const fs::path v = cache_->version_dir("1");
  const fs::path outside = tmp_.path() / "outside";
  spit(outside / "secret.js", "secret");
  fs::create_directory_symlink(outside, v / "linked");
  fs::create_directory_symlink(v / "assets", v / "assets-again");
  fs::create_symlink(outside / "secret.js", v / "out.js");
  fs::create_symlink(v / "index.html", v / "assets" / "index.html");
  fs::create_symlink(tmp_.path() / "nowhere", v / "dangling.js");
  fs::create_symlink(v / "index.html", v / "entry.html");
  ASSERT_EQ(::mkfifo((v / "pipe.js").c_str(), 0600), 0);
  for (const char* path : {"/linked/secret.js", "/assets-again/app.js", "/out.js", "/assets/index.html", "/dangling.js"}) {
    auto r = get(*state_, path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(body_of(r), "not found") << path;
  }
  EXPECT_EQ(get(*state_, "/pipe.js").status, 500);  // answered at once, never waited on
  spit(v / ".manifest.json", R"({"version":"1","entrypoint":"entry.html","files":[]})");
  let_change_settle();
  EXPECT_EQ(get(*state_, "/").status, 404);
}

// Another process switches by replacing "current.json" (or promotes the folder it names only later);
// the first request once the change settled follows it, while requests in between read neither file.
TEST_F(ServeTest, FollowsAPointerThatAnotherWriterReplaced) {
  EXPECT_EQ(body_of(get(*state_, "/index.html")), "content of index.html");
  const fs::path v2 = cache_->version_dir("2");
  spit(tmp_.path() / "elsewhere.json", R"({"version":"2"})");
  fs::rename(tmp_.path() / "elsewhere.json", tmp_.path() / "current.json");
  let_change_settle();
  // Names no folder yet: the newest complete version stands in.
  EXPECT_EQ(body_of(get(*state_, "/index.html")), "content of index.html");
  spit(tmp_.path() / "staging" / "2" / "index.html", "second");
  spit(tmp_.path() / "staging" / "2" / ".manifest.json", R"({"version":"2","files":[]})");
  fs::rename(tmp_.path() / "staging" / "2", v2);
  let_change_settle();
  EXPECT_EQ(body_of(get(*state_, "/index.html")), "second");
  spit(tmp_.path() / "current.json", R"({"version":"1"})");
  let_change_settle();
  EXPECT_EQ(body_of(get(*state_, "/index.html")), "content of index.html");
}

// A switch through set_current shows at once, however soon after the last request: the handler
// does not wait for its monitor to read the news of its own process.
TEST_F(ServeTest, ASwitchOfThisProcessShowsOnTheVeryNextRequest) {
  const fs::path v2 = cache_->version_dir("2");
  spit(v2 / "index.html", "second");
  spit(v2 / ".manifest.json", R"({"version":"2","files":[]})");
  for (int round = 0; round < 20; ++round) {
    EXPECT_EQ(body_of(get(*state_, "/index.html")), "content of index.html");
    ASSERT_TRUE(cache_->set_current("2"));
    EXPECT_EQ(body_of(get(*state_, "/index.html")), "second");
    ASSERT_TRUE(cache_->set_current("1"));
  }
}
