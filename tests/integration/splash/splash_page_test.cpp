// The embedded splash page in a real WebKit window, served as the shell serves it: the native
// reports reach it through WebviewSplash, also those made before it loaded, a boot shows on it what
// it does, and the page's own operations, words and Retry behave.
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <thread>

#include "bundle_host.hpp"
#include "deadline.hpp"
#include "gtk_harness.hpp"
#include "host/core/origin.hpp"
#include "i18n/commands.hpp"
#include "i18n/i18n.hpp"
#include "packaged/embedded.hpp"
#include "server_thread.hpp"
#include "boot/boot.hpp"
#include "splash/splash.hpp"
#include "support/text.hpp"
#include "unit/boot/boot_support.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// The splash window on the embedded page, open until the end of the test.
class SplashWindow {
 public:
  // `before_load` runs as soon as the window exists, while its page is still loading.
  explicit SplashWindow(const std::function<void()>& before_load = {}) {
    host::WindowOptions o;
    o.label = "splash";
    o.url = "shell://localhost/splash.html";
    o.width = 480;
    o.height = 320;
    // Tells the test once the page and its script are in place.
    o.init_scripts = {R"JS(window.addEventListener("load", function () {
      window.__QUIBEL_IPC__.invoke("report", { name: "loaded", value: location.href });
    });)JS"};
    auto w = harness::app().create_window(o);
    if (!w) throw std::runtime_error(w.error());
    window_ = *w;
    try {
      if (before_load) before_load();
      // Generous: a loaded machine starts a web process slowly.
      EXPECT_EQ(harness::wait_report("loaded", quibel::test::deadline(std::chrono::seconds(90))),
                "shell://localhost/splash.html");
    } catch (...) {
      (void)window_->close();  // the next test opens its own
      throw;
    }
  }
  ~SplashWindow() { (void)window_->close(); }

  // The value of `expression` (awaited), read after everything evaluated before it.
  json report(const std::string& expression) {
    const std::string name = "read" + std::to_string(++reads_);
    window_->evaluate_script("(async function () { var v = await (" + expression +
                             "); window.__QUIBEL_IPC__.invoke('report', { name: '" + name + "', value: v }); })()");
    return harness::wait_report(name);
  }
  // What the page shows.
  json state() {
    return report(R"JS(({ status: document.getElementById("status").textContent, body: document.body.className,
                          fill: document.getElementById("fill").style.width,
                          retry: document.getElementById("retry").textContent, lang: document.documentElement.lang }))JS");
  }
  // Waits until `condition` holds in the page.
  void wait_until(const std::string& condition) {
    report("(async function () { while (!(" + condition +
           ")) await new Promise(function (r) { setTimeout(r, 10); }); return true; })()");
  }
  void eval(const std::string& script) { window_->evaluate_script(script); }

 private:
  std::shared_ptr<host::Window> window_;
  int reads_ = 0;
};

// cmd_ui_text answered with the splash words, at once or when the test lets it.
class Words {
 public:
  explicit Words(bool hold) : hold_(hold) {
    harness::set_commands([this](host::App&, host::Call& call) {
      if (call.command != "cmd_ui_text") return false;
      EXPECT_EQ(call.args, (json{{"scope", "splash"}}));
      if (!hold_) {
        call.responder->resolve(host::Json(quibel::i18n::cmd_ui_text("splash")));
        return true;
      }
      asked_.set_value(call.responder);
      return true;
    });
  }
  ~Words() { harness::set_commands({}); }
  void answer() {
    auto f = asked_.get_future();
    ASSERT_EQ(f.wait_for(quibel::test::deadline()), std::future_status::ready);
    f.get()->resolve(host::Json(quibel::i18n::cmd_ui_text("splash")));
  }

 private:
  bool hold_;
  std::promise<std::shared_ptr<host::Responder>> asked_;
};

std::string word(const char* key) { return std::string(*quibel::i18n::lookup("en-US", key)); }

TEST(SplashPage, NativeReportsArriveIntactAndTheErrorIsAnnouncedToThePage) {
  Words words(false);
  SplashWindow page;
  page.wait_until("document.getElementById('retry').textContent");
  json s = page.state();
  EXPECT_EQ(s["status"], word("splash.status.starting"));
  EXPECT_EQ(s["retry"], word("splash.retry.button"));
  EXPECT_EQ(s["lang"], "en-US");
  EXPECT_EQ(s["body"], "indeterminate");

  quibel::splash::WebviewSplash splash(harness::app());
  const std::string text = "quote \" backslash \\ tab\t</script><script>throw 1</script> \u2028\u2029 ✓ 日本語 \x01 bad\xff!";
  const std::string shown = quibel::support::lossy_utf8(text);
  splash.set_status(text);
  splash.set_progress(7);
  s = page.state();
  EXPECT_EQ(s["status"], shown);
  EXPECT_EQ(s["fill"], "7%");
  EXPECT_EQ(s["body"], "");

  page.eval(R"JS(window.__QUIBEL_IPC__.listen("splash:error", function (e) {
    window.__QUIBEL_IPC__.invoke("report", { name: "event", value: e.payload });
  }))JS");
  page.report("true");  // the listener is in place
  splash.set_error(text);
  EXPECT_EQ(harness::wait_report("event"), shown);
  s = page.state();
  EXPECT_EQ(s["status"], shown);
  EXPECT_EQ(s["body"], "error");
}

// A boot reports before the page has run its script: the latest status and progress are shown once
// it has, and the page's own starting word does not replace them.
TEST(SplashPage, AStatusAndProgressReportedWhileThePageLoadsAreShownOnceItHasLoaded) {
  Words words(false);
  quibel::splash::WebviewSplash splash(harness::app());
  SplashWindow page([&] {
    splash.set_status(word("splash.status.checking"));
    splash.set_progress(10);
    splash.set_status(word("splash.status.downloading"));
    splash.set_progress(40);
  });
  page.wait_until("document.getElementById('retry').textContent");
  json s = page.state();
  EXPECT_EQ(s["status"], word("splash.status.downloading"));
  EXPECT_EQ(s["fill"], "40%");
  EXPECT_EQ(s["body"], "");
}

// A boot that fails at once (no network, no cached version) reports before the page has run its
// script; the Retry button must still appear.
TEST(SplashPage, AStartFailureReportedWhileThePageLoadsIsShownOnceItHasLoaded) {
  Words words(false);
  quibel::splash::WebviewSplash splash(harness::app());
  const std::string error = "Couldn't start Quibel: no cached bundle and remote is unreachable";
  SplashWindow page([&] {
    splash.set_status(word("splash.status.checking"));
    splash.set_error(error);
  });
  page.wait_until("document.body.classList.contains('error') && document.getElementById('retry').textContent");
  json s = page.state();
  EXPECT_EQ(s["status"], error);
  EXPECT_EQ(s["retry"], word("splash.retry.button"));
}

TEST(SplashPage, ProgressIsClampedAndAnEmptyErrorShowsTheOfflineWord) {
  Words words(false);
  SplashWindow page;
  page.wait_until("document.getElementById('retry').textContent");
  const struct {
    const char* call;
    std::string fill;
  } cases[] = {{"setProgress(150)", "100%"}, {"setProgress(-5)", "0%"}, {"setProgress('x')", "0%"}, {"setProgress(42)", "42%"}};
  for (const auto& c : cases) {
    page.eval(std::string("window.__QUIBEL_SPLASH_API__.") + c.call);
    EXPECT_EQ(page.state()["fill"], c.fill) << c.call;
  }
  page.eval("window.__QUIBEL_SPLASH_API__.setError('')");
  json s = page.state();
  EXPECT_EQ(s["status"], word("splash.error.offline"));
  EXPECT_EQ(s["body"], "error");
  page.eval("window.__QUIBEL_SPLASH_API__.clearError()");
  EXPECT_EQ(page.state()["body"], "");
}

TEST(SplashPage, AStatusShownBeforeTheWordsArriveIsKept) {
  Words words(true);
  SplashWindow page;
  quibel::splash::WebviewSplash splash(harness::app());
  splash.set_status(word("splash.status.checking"));
  page.report("true");  // the status is shown
  words.answer();
  page.wait_until("document.getElementById('retry').textContent");
  json s = page.state();
  EXPECT_EQ(s["status"], word("splash.status.checking"));
  EXPECT_EQ(s["retry"], word("splash.retry.button"));
}

TEST(SplashPage, ARefusedRetryShowsWhyAndTheRetryButtonAgain) {
  Words words(false);
  SplashWindow page;
  page.wait_until("document.getElementById('retry').textContent");
  const struct {
    json reason;
    std::string status;
  } cases[] = {
      {"no restart here", quibel::i18n::fill(word("splash.retry.failedWithReason"), {{"reason", "no restart here"}})},
      {nullptr, word("splash.retry.failed")},
  };
  for (const auto& c : cases) {
    harness::set_commands([&c](host::App&, host::Call& call) {
      if (call.command != "cmd_retry_boot") return false;
      call.responder->reject(c.reason);
      return true;
    });
    page.eval("window.__QUIBEL_SPLASH_API__.setProgress(50); window.__QUIBEL_SPLASH_API__.setError('it failed')");
    page.eval("document.getElementById('retry').click()");
    page.wait_until("document.getElementById('status').textContent === " + json(c.status).dump());
    json s = page.state();
    EXPECT_EQ(s["body"], "error");
    EXPECT_EQ(s["fill"], "0%");
  }
}

// What a boot shows while the page loads, read from the page in the shell's language: the start
// failure with its Retry button, or the status of a cached version opened as it is.
TEST(SplashPage, ABootShowsOnThePageWhatItDid) {
  const std::string reason = "no cached bundle and remote is unreachable: ";
  const struct {
    const char* language;
    bool cached_and_locked;  // another shell holds the lock over a cached version
    std::string status;
    std::string body;
  } cases[] = {
      {"de-DE", false,
       quibel::i18n::fill(*quibel::i18n::lookup("de-DE", "splash.error.startFailed"),
                          {{"reason", reason + "no cached bundle and the manifest could not be fetched"}}),
       "error"},
      {"en-US", false, "Couldn't start Quibel: " + reason + "no cached bundle and the manifest could not be fetched",
       "error"},
      {"en-US", true, "Checking for updates…", "indeterminate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language + std::string(c.cached_and_locked ? ", cached and locked" : ", empty"));
    quibel::i18n::set_current(c.language);
    bundle_test::TempDir tmp;
    auto cache = quibel::bundle::BundleCache::open(tmp.path() / "bundles");
    ASSERT_TRUE(cache);
    std::optional<boot_test::HeldLock> other;
    if (c.cached_and_locked) {
      boot_test::install_version(*cache, "1.0.0", {{"index.html", "<p>1</p>"}});
      ASSERT_TRUE(cache->set_current("1.0.0"));
      other.emplace(*cache);
    }
    std::vector<std::string> opened;
    {
      Words words(false);
      auto splash = std::make_shared<quibel::splash::WebviewSplash>(harness::app());
      SplashWindow page([&] {
        quibel::boot::boot_task(harness::app(), *cache, "not a url", splash,
                                [&](host::App&, const quibel::boot::BootOutcome& o) { opened.push_back(o.version); });
      });
      page.wait_until("document.getElementById('retry').textContent");
      json s = page.state();
      EXPECT_EQ(s["status"], c.status);
      EXPECT_EQ(s["body"], c.body);
      EXPECT_EQ(s["retry"], std::string(*quibel::i18n::lookup(c.language, "splash.retry.button")));
    }
    EXPECT_EQ(opened, c.cached_and_locked ? std::vector<std::string>{"1.0.0"} : std::vector<std::string>{});
  }
  quibel::i18n::set_current("en-US");
}

// The held file, first in manifest order: the files in place stay none while it is on its way.
constexpr const char* kHeld = "assets.bin";

// A bundle host on a loopback port serving the files of a folder, whose file kHeld sends its first
// half and then waits until the test lets the rest go.
class HeldHalfwayHost {
 public:
  explicit HeldHalfwayHost(const fs::path& dir) {
    manifest_ = *quibel::devserver::generate_manifest(dir, "2.0.0");
    for (const auto& e : fs::directory_iterator(dir)) files_[e.path().filename().string()] = bundle_test::slurp(e.path());
    server_.Get("/b/bundle.json", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(manifest_, "application/json");
    });
    server_.Get(R"(/b/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
      const auto it = files_.find(req.matches[1].str());
      if (it == files_.end()) {
        res.status = 404;
        return;
      }
      const std::string& bytes = it->second;
      if (it->first != kHeld) return res.set_content(bytes, "application/octet-stream");
      res.set_content_provider(bytes.size(), "application/octet-stream",
                               [this, &bytes](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 const std::size_t half = bytes.size() / 2;
                                 if (offset >= half) {
                                   std::unique_lock lock(mutex_);
                                   released_cv_.wait(lock, [this] { return released_; });
                                 }
                                 const std::size_t end = offset < half ? half : bytes.size();
                                 return sink.write(bytes.data() + offset, std::min(length, end - offset));
                               });
    });
    serving_.emplace(server_);
  }
  ~HeldHalfwayHost() {
    release();
    serving_.reset();
  }
  HeldHalfwayHost(const HeldHalfwayHost&) = delete;
  HeldHalfwayHost& operator=(const HeldHalfwayHost&) = delete;

  std::string manifest_url() const {
    return "http://127.0.0.1:" + std::to_string(serving_->port()) + "/b/bundle.json";
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    released_cv_.notify_all();
  }

 private:
  std::string manifest_;
  std::map<std::string, std::string> files_;
  httplib::Server server_;
  std::mutex mutex_;
  std::condition_variable released_cv_;
  bool released_ = false;
  std::optional<quibel::devserver::ServerThread> serving_;  // last: its handlers use the above
};

// One file of the new version arrives slowly: the page says it downloads, and its bar moves with
// the bytes while that file is still on its way, then fills once the version is in place.
TEST(SplashPage, WhileOneFileIsSlowThePageShowsTheDownloadAndABarThatMoves) {
  bundle_test::TempDir tmp;
  bundle_test::spit(tmp.path() / "served/index.html", "<p>2</p>");
  bundle_test::spit(tmp.path() / "served" / kHeld, std::string(512 * 1024, 'x'));
  HeldHalfwayHost server(tmp.path() / "served");
  auto cache = quibel::bundle::BundleCache::open(tmp.path() / "bundles");
  ASSERT_TRUE(cache);

  Words words(false);
  auto splash = std::make_shared<quibel::splash::WebviewSplash>(harness::app());
  std::promise<std::string> opened;
  // The boot runs beside the test, and ends before the test does, also when the test fails.
  struct Boot {
    HeldHalfwayHost& server;
    std::thread thread;
    ~Boot() {
      server.release();
      if (thread.joinable()) thread.join();
    }
  } boot{server, {}};
  SplashWindow page([&] {
    boot.thread = std::thread([&] {
      quibel::boot::boot_task(harness::app(), *cache, server.manifest_url(), splash,
                              [&](host::App&, const quibel::boot::BootOutcome& o) { opened.set_value(o.version); });
    });
  });
  page.wait_until("parseFloat(document.getElementById('fill').style.width) > 0");
  json s = page.state();
  EXPECT_EQ(s["status"], word("splash.status.downloading"));
  EXPECT_EQ(s["body"], "");
  const double halfway = std::stod(s["fill"].get<std::string>());
  EXPECT_GT(halfway, 0.0);
  EXPECT_LT(halfway, 100.0);

  server.release();
  auto version = opened.get_future();
  ASSERT_EQ(version.wait_for(quibel::test::deadline()), std::future_status::ready);
  EXPECT_EQ(version.get(), "2.0.0");
  page.wait_until("document.getElementById('fill').style.width === '100%'");
  EXPECT_EQ(page.state()["status"], word("splash.status.downloading"));
}

}  // namespace

int main(int argc, char** argv) {
  host::AppDefinition definition;
  definition.identifier = "ai.quibel.desktop.splashtest" + std::to_string(::getpid());
  definition.schemes[std::string(host::kEmbeddedScheme)] = [](host::App&, const host::SchemeRequest& request) {
    return quibel::packaged::serve_embedded(request.path, *quibel::packaged::fresh_nonce());
  };
  return harness::run(argc, argv, std::move(definition));
}
