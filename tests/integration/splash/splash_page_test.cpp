// The embedded splash page in a real WebKit window, served as the shell serves it: the native
// reports reach it through WebviewSplash, and the page's own operations, words and Retry behave.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <future>

#include "coding_tools/text.hpp"
#include "gtk_harness.hpp"
#include "host/origin.hpp"
#include "i18n/commands.hpp"
#include "i18n/i18n.hpp"
#include "packaged/embedded.hpp"
#include "start/splash.hpp"

namespace {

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
    if (before_load) before_load();
    EXPECT_EQ(harness::wait_report("loaded"), "shell://localhost/splash.html");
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
    ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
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
  const std::string shown = quibel::coding_tools::lossy_utf8(text);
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

}  // namespace

int main(int argc, char** argv) {
  host::AppDefinition definition;
  definition.identifier = "ai.quibel.desktop.splashtest" + std::to_string(::getpid());
  definition.schemes[std::string(host::kEmbeddedScheme)] = [](host::App&, const host::SchemeRequest& request) {
    return quibel::packaged::serve_embedded(request.path, *quibel::packaged::fresh_nonce());
  };
  return harness::run(argc, argv, std::move(definition));
}
