// The current bundle version reaches a real WebKit page through the app scheme: the page, its script
// and its stylesheet arrive with their content types and caching headers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "bundle/download.hpp"
#include "bundle/protocol.hpp"
#include "gtk_harness.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// The page fetches four paths, including one that is on no manifest, and records each response's
// status, content type and cache-control header. It then reports these through the IPC bridge
// under the name "bundle", together with the document's content type, the script's marker (null if
// the script never ran) and the paragraph's computed color.
const char* kIndex = R"(<!doctype html><html><head><meta charset="utf-8">
<link rel="stylesheet" href="assets/style.css"><script src="assets/app.js"></script></head>
<body><p id="p">bundle</p><script>
  (async function () {
    var css = getComputedStyle(document.getElementById("p")).color;
    var heads = {};
    for (var path of ["index.html", "assets/app.js", "assets/style.css", "missing.js"]) {
      var r = await fetch(path);
      heads[path] = { status: r.status, type: r.headers.get("content-type"), cache: r.headers.get("cache-control") };
    }
    window.__QUIBEL_IPC__.invoke("report", { name: "bundle", value: {
      contentType: document.contentType, script: window.__BUNDLE_SCRIPT__ || null, color: css, heads: heads } });
  })();
</script></body></html>)";

// Creates the parent folders first, so nested asset paths can be written straight into a fresh
// version folder.
void write(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

TEST(AppScheme, ServesTheCurrentVersionWithContentTypesToWebKit) {
  char tmpl[] = "/tmp/quibel-webkit-serve.XXXXXX";
  fs::path root = ::mkdtemp(tmpl);
  auto cache = quibel::bundle::BundleCache::open(root / "bundles");
  ASSERT_TRUE(cache);
  fs::path dir = cache->version_dir("1.0.0");
  quibel::bundle::Manifest m;
  m.version = "1.0.0";
  // Each manifest entry is hashed from the bytes just written to disk, so the digest and size
  // match what is served.
  for (auto [path, bytes] : {std::pair<std::string, std::string>{"index.html", kIndex},
                             {"assets/app.js", "window.__BUNDLE_SCRIPT__ = 'ran';"},
                             {"assets/style.css", "#p { color: rgb(1, 2, 3); }"}}) {
    write(dir / path, bytes);
    m.files.push_back({path, *quibel::bundle::file_sha256(dir / path), bytes.size()});
  }
  // The manifest must be written before set_current, which refuses a version folder that is not
  // complete.
  ASSERT_TRUE(quibel::bundle::write_cached(dir, m));
  ASSERT_TRUE(cache->set_current("1.0.0"));

  // The lambda holds its own copy of the shared pointer, so the protocol state lives as long as
  // the fallback does.
  auto state = std::make_shared<quibel::bundle::ProtocolState>(*cache);
  harness::set_app_fallback([state](const host::SchemeRequest& r) { return quibel::bundle::serve(*state, r); });
  host::WindowOptions o;
  o.label = "bundle";
  o.url = "app://localhost/index.html";
  auto w = harness::app().create_window(o);
  ASSERT_TRUE(w);
  // The report is copied into JSON before the window closes and the folder is removed, so the
  // checks below touch no live state.
  json got = harness::wait_report("bundle");
  (void)(*w)->close();
  fs::remove_all(root);

  EXPECT_EQ(got["contentType"], "text/html");
  EXPECT_EQ(got["script"], "ran");
  EXPECT_EQ(got["color"], "rgb(1, 2, 3)");
  EXPECT_EQ(got["heads"]["index.html"], (json{{"status", 200}, {"type", "text/html; charset=utf-8"}, {"cache", "no-cache"}}));
  EXPECT_EQ(got["heads"]["assets/app.js"]["type"], "application/javascript; charset=utf-8");
  // 31536000 seconds is 365 days: assets may be cached for a year, while index.html must be
  // revalidated.
  EXPECT_EQ(got["heads"]["assets/app.js"]["cache"], "public, max-age=31536000, immutable");
  EXPECT_EQ(got["heads"]["assets/style.css"]["type"], "text/css; charset=utf-8");
  EXPECT_EQ(got["heads"]["missing.js"]["status"], 404);
}

}  // namespace

int main(int argc, char** argv) {
  host::AppDefinition definition;
  // The process id in the suffix gives each test process its own application identifier.
  definition.identifier = "ai.quibel.desktop.servetest" + std::to_string(::getpid());
  return harness::run(argc, argv, std::move(definition));
}
