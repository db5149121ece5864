// Downloads the webviews start: only the shell's own pages, after the user acted, never over a file.

#include <algorithm>
#include <atomic>
#include <utility>
#include <vector>

#include "platform_fixture.hpp"

namespace {

using namespace platform_test;

// What became of each download the webviews started, as WebKit reports it: "" while it runs, then
// "finished" or "failed: " and WebKit's text. Main thread.
std::vector<std::pair<std::string, std::string>> download_outcomes;

void watch_downloads() {
  static bool watching = false;
  harness::run_on_main([] {
    if (std::exchange(watching, true)) return;
    auto& gtk = static_cast<host::gtk::GtkApp&>(harness::app());
    auto started = +[](WebKitWebContext*, WebKitDownload* d, gpointer) {
      WebKitURIRequest* request = webkit_download_get_request(d);
      download_outcomes.emplace_back(webkit_uri_request_get_uri(request), "");
      auto index = reinterpret_cast<gpointer>(download_outcomes.size() - 1);
      g_signal_connect(d, "failed", G_CALLBACK(+[](WebKitDownload*, GError* e, gpointer i) {
        download_outcomes[reinterpret_cast<std::size_t>(i)].second = std::string("failed: ") + e->message;
      }), index);
      g_signal_connect(d, "finished", G_CALLBACK(+[](WebKitDownload*, gpointer i) {
        auto& outcome = download_outcomes[reinterpret_cast<std::size_t>(i)].second;
        if (outcome.empty()) outcome = "finished";
      }), index);
    };
    g_signal_connect(gtk.web_context(), "download-started", G_CALLBACK(started), nullptr);
  });
}

// The outcome of the next download to start whose URL begins with `prefix`, once it has ended.
std::string download_outcome(const std::string& prefix, std::size_t& from) {
  std::string outcome;
  const bool ended = harness::on_main_eventually([&] {
    for (std::size_t i = from; i < download_outcomes.size(); ++i) {
      if (!download_outcomes[i].first.starts_with(prefix) || download_outcomes[i].second.empty()) continue;
      outcome = download_outcomes[i].second;
      from = i + 1;
      return true;
    }
    return false;
  });
  return ended ? outcome : "no download of " + prefix + " ended";
}

std::vector<std::string> downloads_folder() {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(downloads())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A script that downloads through a clicked link: `what` is the link's URL expression.
std::string click_download(const std::string& what, const std::string& name) {
  return "(function () { var a = document.createElement('a'); a.href = " + what + "; a.download = " +
         json(name).dump() + "; document.body.appendChild(a); a.click(); })();";
}

const char* kBlob = "URL.createObjectURL(new Blob(['hi'], { type: 'application/octet-stream' }))";

TEST(PlatformCommands, OnlyTheShellsOwnPagesDownloadAfterTheUserActedAndNeverOverAFile) {
  watch_downloads();
  std::size_t seen = 0;
  harness::run_on_main([&] { seen = download_outcomes.size(); });
  const auto before = downloads_folder();
  const std::string refused = "failed: User cancelled the download";

  // A webview window a page sent to another site, with the user's action in it.
  {
    harness::set_page("other", "/evil.html", page(""));
    PageWindow foreign("quibel-agent-browser-dl", "start.html", "");
    const std::string evil = "other://localhost/evil.html";
    ASSERT_TRUE(foreign->navigate(evil));
    quibel::test::eventually(
        [&] { return harness::evaluate(*foreign, "location.href + document.readyState") == evil + "complete"; });
    ASSERT_EQ(harness::evaluate(*foreign, "location.href"), evil);
    press("quibel-agent-browser-dl", true);
    harness::evaluate(*foreign, click_download(kBlob, "evil-anchor.sh"));
    EXPECT_EQ(download_outcome("blob:other://localhost/", seen), refused);
  }

  auto w = loaded("quibel-editor-downloads");
  // No action of the user in the window yet.
  harness::evaluate(**w, click_download(kBlob, "notes.txt"));
  EXPECT_EQ(download_outcome("blob:app://localhost/", seen), refused);

  press("quibel-editor-downloads", true);
  // A frame of another site inside the shell's page, and a link that names no origin.
  harness::set_page("other", "/frame.html", page(click_download(kBlob, "evil-attachment.desktop")));
  harness::evaluate(**w, "(function () { var f = document.createElement('iframe'); f.src = 'other://localhost/frame.html';"
                         " document.body.appendChild(f); })();");
  EXPECT_EQ(download_outcome("blob:other://localhost/", seen), refused);
  harness::evaluate(**w, click_download("'data:application/octet-stream,planted'", "data.sh"));
  EXPECT_EQ(download_outcome("data:", seen), refused);
  // A frame of another site that sends itself, or the page, to one of the shell's own files, of a
  // type WebKit cannot show and marked as an attachment: WebKit shows nothing and saves nothing (had
  // a download started, the page's own download below would find the window busy).
  const std::string planted = "app://localhost/planted.desktop";
  std::atomic<int> served{0};
  harness::set_app_fallback([&served](const host::SchemeRequest& request) {
    host::SchemeResponse r;
    if (request.path != "/planted.desktop") {
      r.status = 404;
      return r;
    }
    ++served;
    r.content_type = "application/octet-stream";
    r.headers = {{"Content-Type", "application/octet-stream"},
                 {"Content-Disposition", "attachment; filename=\"planted.desktop\""}};
    r.body = std::string("[Desktop Entry]\nExec=planted\n");
    return r;
  });
  for (const std::string target : {"location", "top.location"}) {
    harness::set_page("other", "/sends.html", page(target + ".href = " + json(planted).dump() + ";"));
    const int before_frame = served.load();
    harness::evaluate(**w, "(function () { var f = document.createElement('iframe'); f.src = 'other://localhost/sends.html';"
                           " document.body.appendChild(f); })();");
    ASSERT_TRUE(quibel::test::eventually([&] { return served.load() > before_frame; })) << target;
  }
  harness::set_app_fallback({});

  // The page's own file, after the user's action: beside a file of that name, never over it.
  std::ofstream(downloads() / "notes.txt") << "the user's own";
  harness::evaluate(**w, click_download(kBlob, "notes.txt"));
  EXPECT_EQ(download_outcome("blob:app://localhost/", seen), "finished");
  std::ifstream kept(downloads() / "notes.txt"), saved(downloads() / "notes (1).txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "the user's own");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(saved), {}), "hi");

  // Larger than a download may be.
  press("quibel-editor-downloads", true);
  harness::evaluate(**w, click_download("URL.createObjectURL(new Blob([new Uint8Array(65 * 1024 * 1024)]))", "big.bin"));
  EXPECT_EQ(download_outcome("blob:app://localhost/", seen), refused);

  harness::run_on_main([&] {
    for (const auto& [url, outcome] : download_outcomes) EXPECT_NE(url, planted) << outcome;
  });
  auto expected = before;
  expected.insert(expected.end(), {"notes (1).txt", "notes.txt"});
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(downloads_folder(), expected);
  fs::remove(downloads() / "notes.txt");
  fs::remove(downloads() / "notes (1).txt");
}

}  // namespace

int main(int argc, char** argv) { return platform_test::run(argc, argv); }
