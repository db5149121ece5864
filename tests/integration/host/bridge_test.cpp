// The command bridge, events, init scripts and script evaluation in a real WebKitGTK window.
#include <gtest/gtest.h>

#include <unistd.h>

#include <thread>

#include "gtk_harness.hpp"
#include "host/bridge.hpp"

namespace {

using json = nlohmann::json;

// Opens a window on `url` and closes it at the end of the test.
class PageWindow {
 public:
  explicit PageWindow(const std::string& label, const std::string& url, std::vector<std::string> init = {}) {
    host::WindowOptions o;
    o.label = label;
    o.url = url;
    o.title = label;
    o.width = 400;
    o.height = 300;
    o.init_scripts = std::move(init);
    auto w = harness::app().create_window(o);
    if (!w) throw std::runtime_error(w.error());
    window_ = *w;
  }
  ~PageWindow() { (void)window_->close(); }
  host::Window& operator*() { return *window_; }
  host::Window* operator->() { return window_.get(); }

 private:
  std::shared_ptr<host::Window> window_;
};

const char* kReport = R"JS(
  function report(name, value) { return window.__QUIBEL_IPC__.invoke("report", { name: name, value: value }); }
)JS";

std::string page(const std::string& body_script) {
  return std::string("<!doctype html><html><head><meta charset=\"utf-8\"></head><body><script>") + kReport + body_script + "</script></body></html>";
}

TEST(Bridge, AnswersNowAndLaterFromAWorkerAndRejectsWithTheErrorValue) {
  harness::set_commands([](host::App&, host::Call& call) {
    if (call.command == "now") {
      call.responder->resolve(json{{"echo", call.args}, {"label", call.window_label}, {"url", call.url}});
      return true;
    }
    if (call.command == "later") {
      std::thread([r = call.responder] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        r->resolve("from a worker");
      }).detach();
      return true;
    }
    if (call.command == "fails") {
      call.responder->reject(json{{"code", "E_TEST"}, {"message", "it failed"}});
      return true;
    }
    return false;
  });
  harness::set_page("app", "/calls.html", page(R"JS(
    (async function () {
      var ipc = window.__QUIBEL_IPC__;
      var out = {};
      out.now = await ipc.invoke("now", { x: 1, s: "é" });
      out.later = await ipc.invoke("later");
      try { await ipc.invoke("fails", {}); } catch (e) { out.failed = e; }
      try { await ipc.invoke("no_such_command", {}); } catch (e) { out.unknown = e; }
      report("calls", out);
    })();
  )JS"));
  PageWindow w("calls", "app://localhost/calls.html");
  json out = harness::wait_report("calls");
  EXPECT_EQ(out["now"]["echo"], (json{{"x", 1}, {"s", "é"}}));
  EXPECT_EQ(out["now"]["label"], "calls");
  EXPECT_EQ(out["now"]["url"], "app://localhost/calls.html");
  EXPECT_EQ(out["later"], "from a worker");
  EXPECT_EQ(out["failed"], (json{{"code", "E_TEST"}, {"message", "it failed"}}));
  EXPECT_EQ(out["unknown"], host::unknown_command_error("no_such_command"));
}

TEST(Bridge, EventsReachListenersUntilUnlistened) {
  harness::set_page("app", "/events.html", page(R"JS(
    (async function () {
      var got = [];
      var unlisten = await window.__QUIBEL_IPC__.listen("test:ping", function (e) {
        got.push(e);
        if (got.length === 1) { unlisten(); report("first", e); }
      });
      await window.__QUIBEL_IPC__.listen("test:done", function () { report("count", got.length); });
      report("ready", true);
    })();
  )JS"));
  PageWindow w("events", "app://localhost/events.html");
  harness::wait_report("ready");
  harness::app().emit("test:ping", json{{"n", 1}});
  EXPECT_EQ(harness::wait_report("first"), (json{{"event", "test:ping"}, {"payload", {{"n", 1}}}}));
  harness::app().emit("test:ping", json{{"n", 2}});
  harness::app().emit("test:done", nullptr);
  EXPECT_EQ(harness::wait_report("count"), 1);
}

TEST(Bridge, InitScriptsRunInTheTopFrameOnly) {
  harness::set_page("app", "/frame.html", "<!doctype html><p>frame</p>");
  harness::set_page("app", "/top.html", page(R"JS(
    var f = document.createElement("iframe");
    f.onload = function () {
      report("marks", { top: window.__INIT_MARK__ || 0, frame: f.contentWindow.__INIT_MARK__ || 0,
                        frameBridge: typeof f.contentWindow.__QUIBEL_IPC__ });
    };
    f.src = "app://localhost/frame.html";
    document.body.appendChild(f);
  )JS"));
  PageWindow w("top", "app://localhost/top.html", {"window.__INIT_MARK__ = (window.__INIT_MARK__ || 0) + 1;"});
  EXPECT_EQ(harness::wait_report("marks"), (json{{"top", 1}, {"frame", 0}, {"frameBridge", "undefined"}}));
}

TEST(Bridge, AForeignFrameCannotCallAndAForeignPageHasNoBridge) {
  std::atomic<int> handled{0};
  harness::set_commands([&handled](host::App&, host::Call& call) {
    if (call.command != "now") return false;
    ++handled;
    call.responder->resolve("answered");
    return true;
  });
  // The frame guesses at the channel: without the process's key its call is refused.
  harness::set_page("other", "/frame.html", R"(<!doctype html><script>
    var channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quibel;
    var out = { bridge: typeof window.__QUIBEL_IPC__, channel: !!channel };
    function done(x) { out.result = x; parent.postMessage(out, "*"); }
    if (channel) {
      channel.postMessage({ cmd: "now", args: {}, key: "0123456789abcdef0123456789abcdef" })
        .then(function (t) { done(JSON.parse(t)); }, function (e) { done(String(e)); });
    } else { done(null); }
  </script>)");
  harness::set_page("app", "/host.html", page(R"JS(
    window.addEventListener("message", function (e) { report("frame", e.data); });
    var f = document.createElement("iframe");
    f.src = "other://localhost/frame.html";
    document.body.appendChild(f);
  )JS"));
  PageWindow w("host", "app://localhost/host.html");
  json frame = harness::wait_report("frame");
  EXPECT_EQ(frame["bridge"], "undefined");
  if (frame["channel"] == true) {
    EXPECT_EQ(frame["result"]["ok"], false);
  }
  EXPECT_EQ(handled.load(), 0);

  harness::set_page("other", "/page.html", "<!doctype html><p>outside</p>");
  PageWindow foreign("foreign", "other://localhost/page.html");
  json kind;
  for (int i = 0; i < 200 && foreign->url() != "other://localhost/page.html"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Poll until the document is there; the bridge must never appear in it.
  for (int i = 0; i < 100; ++i) {
    kind = harness::evaluate(*foreign, "document.readyState === 'complete' ? typeof window.__QUIBEL_IPC__ : null");
    if (!kind.is_null()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(kind, "undefined");
}

TEST(Bridge, EvaluateScriptGivesJsonResultsAndErrors) {
  harness::set_page("app", "/eval.html", page("report('loaded', true);"));
  PageWindow w("eval", "app://localhost/eval.html");
  harness::wait_report("loaded");
  EXPECT_EQ(harness::evaluate(*w, "1 + 2"), 3);
  EXPECT_EQ(harness::evaluate(*w, "({ a: [1, 'x', null], b: true })"), (json{{"a", {1, "x", nullptr}}, {"b", true}}));
  EXPECT_EQ(harness::evaluate(*w, "undefined"), nullptr);
  EXPECT_TRUE(harness::evaluate(*w, "throw new Error('boom')").contains("error"));
}

}  // namespace

int main(int argc, char** argv) {
  host::AppDefinition definition;
  definition.identifier = "ai.quibel.desktop.hosttest" + std::to_string(::getpid());
  return harness::run(argc, argv, std::move(definition));
}
