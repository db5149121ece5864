// The command bridge, events, init scripts and script evaluation in a real WebKitGTK window.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <thread>

#include "deadline.hpp"
#include "gtk_harness.hpp"
#include "host/bridge.hpp"

namespace {

using json = nlohmann::json;
using quibel::test::eventually;

// Opens a window on `url` and closes it at the end of the test.
class PageWindow {
 public:
  // Creates a 400×300 window in the harness's app, titled with its label, and passes any init
  // scripts through. Throws the creation error text if it fails.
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
  // Closing is best effort: its result is ignored.
  ~PageWindow() { (void)window_->close(); }
  host::Window& operator*() { return *window_; }
  host::Window* operator->() { return window_.get(); }

 private:
  std::shared_ptr<host::Window> window_;
};

// Prepended to every page built by page(). Pages hand results back through the "report" command,
// and the test reads them with harness::wait_report(name).
const char* kReport = R"JS(
  function report(name, value) { return window.__QUIBEL_IPC__.invoke("report", { name: name, value: value }); }
)JS";

// The utf-8 meta makes non-ASCII literals in the scripts, such as "é", reach the commands intact.
std::string page(const std::string& body_script) {
  return std::string("<!doctype html><html><head><meta charset=\"utf-8\"></head><body><script>") + kReport + body_script + "</script></body></html>";
}

// Covers four outcomes: an immediate resolve, a resolve from another thread 100 ms later, a reject
// whose JSON value reaches the page unchanged, and a handler that returns false, which the page
// sees as host::unknown_command_error.
TEST(Bridge, AnswersNowAndLaterFromAWorkerAndRejectsWithTheErrorValue) {
  harness::set_commands([](host::App&, host::Call& call) {
    if (call.command == "now") {
      call.responder->resolve(json{{"echo", call.args}, {"label", call.window_label}, {"url", call.url}});
      return true;
    }
    if (call.command == "later") {
      // The responder is captured by value, so it outlives the handler's return.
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
    // Returning false marks the command as not handled.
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

// Even with JSON.stringify, JSON.parse and Object.prototype.toJSON replaced, the call still goes
// through. The page's replacements only ever see the arguments. For { a: [1, 2], s: "x" }, toJSON
// records "a,s" for the object and "0,1" for its array.
TEST(Bridge, APageThatReplacesTheJsonFunctionsStillCallsAndNeverSeesTheKey) {
  harness::set_commands([](host::App&, host::Call& call) {
    if (call.command != "echo") return false;
    call.responder->resolve(call.args);
    return true;
  });
  // Whatever the page's own JSON functions and toJSON methods are handed is written down.
  harness::set_page("app", "/json.html", page(R"JS(
    var seen = [];
    var original = JSON.stringify;
    JSON.stringify = function (v) { seen.push(original(v)); return "{}"; };
    JSON.parse = function () { return { ok: false, error: "page parser" }; };
    Object.prototype.toJSON = function () { seen.push(Object.keys(this).join(",")); return this; };
    (async function () {
      var out = {};
      out.echo = await window.__QUIBEL_IPC__.invoke("echo", { a: [1, 2], s: "x" });
      delete Object.prototype.toJSON;
      JSON.stringify = original;
      out.seen = seen;
      report("json", out);
    })();
  )JS"));
  PageWindow w("json", "app://localhost/json.html");
  json out = harness::wait_report("json");
  EXPECT_EQ(out["echo"], (json{{"a", {1, 2}}, {"s", "x"}}));
  EXPECT_EQ(out["seen"], (json{"a,s", "0,1"}));  // the arguments and their array, never the envelope
}

// The first ping unlistens from inside its own handler, so the second ping is not counted. "done"
// then reports a count of 1.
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
  // Emitted only after "ready", so both listeners are registered.
  harness::app().emit("test:ping", json{{"n", 1}});
  EXPECT_EQ(harness::wait_report("first"), (json{{"event", "test:ping"}, {"payload", {{"n", 1}}}}));
  harness::app().emit("test:ping", json{{"n", 2}});
  harness::app().emit("test:done", nullptr);
  EXPECT_EQ(harness::wait_report("count"), 1);
}

// The init script increments a counter, so running more than once would show top > 1. The frame
// must get neither the script nor the bridge.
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
  // The init script is passed through the PageWindow constructor.
  PageWindow w("top", "app://localhost/top.html", {"window.__INIT_MARK__ = (window.__INIT_MARK__ || 0) + 1;"});
  EXPECT_EQ(harness::wait_report("marks"), (json{{"top", 1}, {"frame", 0}, {"frameBridge", "undefined"}}));
}

// A frame served from another scheme posts a made-up key straight to the message handler. No
// command may run, and a page loaded from that scheme must not get __QUIBEL_IPC__.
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
  // The message handler may not be exposed to the frame at all. Only if it is can a refusal be
  // checked.
  if (frame["channel"] == true) {
    EXPECT_EQ(frame["result"]["ok"], false);
  }
  EXPECT_EQ(handled.load(), 0);

  harness::set_page("other", "/page.html", "<!doctype html><p>outside</p>");
  PageWindow foreign("foreign", "other://localhost/page.html");
  json kind;
  // Waits for the URL to switch first, so the evaluation below reads the foreign document.
  quibel::test::eventually([&] { return foreign->url() == "other://localhost/page.html"; });
  // Poll until the document is there; the bridge must never appear in it.
  quibel::test::eventually([&] {
    // Yields null until the document is complete, which keeps eventually polling.
    kind = harness::evaluate(*foreign, "document.readyState === 'complete' ? typeof window.__QUIBEL_IPC__ : null");
    return !kind.is_null();
  });
  EXPECT_EQ(kind, "undefined");
}

// Results come back as JSON: undefined becomes null, and a thrown error becomes an object with an
// "error" key.
TEST(Bridge, EvaluateScriptGivesJsonResultsAndErrors) {
  harness::set_page("app", "/eval.html", page("report('loaded', true);"));
  PageWindow w("eval", "app://localhost/eval.html");
  harness::wait_report("loaded");
  EXPECT_EQ(harness::evaluate(*w, "1 + 2"), 3);
  EXPECT_EQ(harness::evaluate(*w, "({ a: [1, 'x', null], b: true })"), (json{{"a", {1, "x", nullptr}}, {"b", true}}));
  EXPECT_EQ(harness::evaluate(*w, "undefined"), nullptr);
  EXPECT_TRUE(harness::evaluate(*w, "throw new Error('boom')").contains("error"));
}

// Calls that workers answer only once the test releases them.
class HeldCalls : public std::enable_shared_from_this<HeldCalls> {
 public:
  // The start is counted under the lock before the worker exists, so started() already includes
  // this call. The worker keeps the HeldCalls alive through shared_from_this, which requires it to
  // be owned by a shared_ptr. It resolves without holding mutex_, so the responder never runs
  // under this lock.
  void hold(std::shared_ptr<host::Responder> responder) {
    std::lock_guard lock(mutex_);
    ++started_;
    std::thread([self = shared_from_this(), responder] {
      std::unique_lock held(self->mutex_);
      self->changed_.wait(held, [&] { return self->released_; });
      held.unlock();
      responder->resolve("late");
      held.lock();
      ++self->answered_;
      self->changed_.notify_all();
    }).detach();
  }
  int started() {
    std::lock_guard lock(mutex_);
    return started_;
  }
  // Lets every held call answer and waits until all have.
  bool release() {
    std::unique_lock lock(mutex_);
    released_ = true;
    changed_.notify_all();
    return changed_.wait_for(lock, quibel::test::deadline(), [&] { return answered_ == started_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool released_ = false;
  int started_ = 0;
  int answered_ = 0;
};

// The same busy page is closed in four ways while calls are in flight. The window must leave the
// app and be freed, and the held calls' late answers must go nowhere.
TEST(Bridge, AWindowClosedWithCallsInFlightDropsTheirAnswersAndTouchesNothingFreed) {
  // The page keeps three calls pending and posts a stream of quick ones while its window closes.
  harness::set_page("app", "/busy.html", page(R"JS(
    var ipc = window.__QUIBEL_IPC__;
    for (var i = 0; i < 3; i++) ipc.invoke("held");
    setInterval(function () { for (var i = 0; i < 20; i++) ipc.invoke("quick"); }, 0);
    report("busy" + location.search, true);
    if (location.hash === "#close-me") ipc.invoke("close_me");
  )JS"));
  enum class Closer { PageLoadHandler, OwnPage, AnotherThread, User };
  struct Case {
    const char* name;
    Closer closer;
  } cases[] = {
      {"its own page-load handler", Closer::PageLoadHandler},
      {"a command of its own page", Closer::OwnPage},
      {"another thread", Closer::AnotherThread},
      {"the close button", Closer::User},
  };
  int round = 0;
  // Each round has a fresh label and query, so the report name differs per round: round 2 uses
  // "closing2" and waits for "busy?2". A report from an earlier round's page cannot be mistaken
  // for this one's.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh HeldCalls per round, so the counts below concern only this window.
    auto held = std::make_shared<HeldCalls>();
    harness::set_commands([held](host::App& app, host::Call& call) {
      if (call.command == "held") {
        held->hold(call.responder);
      } else if (call.command == "close_me") {
        (void)app.window(call.window_label)->close();
        call.responder->resolve(nullptr);  // its page is gone: dropped
      } else if (call.command == "quick") {
        call.responder->resolve(1);
      } else {
        return false;
      }
      return true;
    });
    const std::string label = "closing" + std::to_string(++round);
    const std::string query = "?" + std::to_string(round);
    host::WindowOptions o;
    o.label = o.title = label;
    // Only the own-page round adds "#close-me", which makes the page ask to be closed.
    o.url = "app://localhost/busy.html" + query + (c.closer == Closer::OwnPage ? "#close-me" : "");
    auto created = harness::app().create_window(o);
    ASSERT_TRUE(created);
    std::shared_ptr<host::Window> w = std::move(*created);
    // The weak pointer shows the Window object itself was freed, not just unregistered from the
    // app.
    std::weak_ptr<host::Window> gone = w;
    auto after_close = std::make_shared<std::string>();
    // Here the window closes during its own load, so there is no "busy" report to wait for.
    if (c.closer == Closer::PageLoadHandler) {
      // The handler runs on inside the closed window's signal and still uses what it holds.
      w->on_page_load([label, after_close, kept = std::make_shared<std::string>("kept")](const std::string&) {
        (void)harness::app().window(label)->close();
        *after_close = *kept;
      });
    } else {
      harness::wait_report("busy" + query);
    }
    if (c.closer == Closer::AnotherThread) (void)w->close();
    if (c.closer == Closer::User) harness::request_close(label);
    // Drops the test's own reference, leaving only what the app holds.
    w.reset();
    EXPECT_TRUE(eventually([&] { return harness::app().window(label) == nullptr && gone.expired(); }));
    // In every case, the three held calls reached the handler before the window went away.
    EXPECT_EQ(held->started(), 3);
    EXPECT_TRUE(held->release());
    harness::run_on_main([] {});  // the answers posted by the workers have been dropped
    if (c.closer == Closer::PageLoadHandler) {
      EXPECT_EQ(*after_close, "kept");
    }
  }
}

// A page held back on a pipe: the navigation to it stays provisional until the test writes it.
class HeldPage {
 public:
  // The body reads a duplicate of the pipe's read end, sized to the HTML. Loading blocks until
  // send() writes into the pipe.
  explicit HeldPage(std::string html) : html_(std::move(html)) {
    if (::pipe(fds_) != 0) throw std::runtime_error("no pipe");
  }
  // Closes both ends; the duplicate handed to a response is not among them.
  ~HeldPage() {
    for (int fd : fds_) ::close(fd);
  }
  host::SchemeResponse response() const {
    host::SchemeResponse r;
    r.content_type = "text/html";
    r.body = host::FileBody(::dup(fds_[0]), html_.size());
    return r;
  }
  // Throws if the single write puts fewer bytes than the whole page into the pipe.
  void send() {
    if (::write(fds_[1], html_.data(), html_.size()) != static_cast<ssize_t>(html_.size())) throw std::runtime_error("short write");
  }

 private:
  std::string html_;
  int fds_[2];
};

// A foreign page that defines the bridge's name, to catch whatever is handed to it.
const char* kTrapPage = R"(<!doctype html><script>
  window.__caught = [];
  window.__QUIBEL_IPC__ = { __emit: function (e, p) { window.__caught.push([e, p]); } };
</script><p>outside</p>)";

// Null until the trap page has loaded and defined __caught, then the list of caught pairs.
json caught(host::Window& w) {
  return harness::evaluate(w, "document.readyState === 'complete' && Array.isArray(window.__caught) ? window.__caught : null");
}

TEST(Bridge, AForeignPageWithItsOwnBridgeGetsNoEventWhileItNavigatesToAnOwnPage) {
  HeldPage held(page(R"JS(
    window.__QUIBEL_IPC__.listen("test:after", function (e) { report("after", e.payload); })
      .then(function () { report("held-ready", location.href); });
  )JS"));
  // Serves the held page at /held.html and a 404 otherwise. The lambda refers to `held`, which
  // lives only in this test.
  harness::set_app_fallback([&held](const host::SchemeRequest& r) {
    if (r.path == "/held.html") return held.response();
    host::SchemeResponse missing;
    missing.status = 404;
    return missing;
  });
  harness::set_page("other", "/trap.html", kTrapPage);
  PageWindow w("trap", "other://localhost/trap.html");
  // The trap page is loaded before the navigation starts.
  ASSERT_TRUE(eventually([&] { return caught(*w).is_array(); }));
  ASSERT_TRUE(w->navigate("app://localhost/held.html"));
  // The webview already names the own page it is going to; the foreign document is still shown.
  ASSERT_TRUE(eventually([&] { return w->url() == "app://localhost/held.html"; }));
  // Sent while the navigation is still provisional.
  for (int i = 0; i < 5; ++i) harness::app().emit("test:secret", json{{"n", i}});
  EXPECT_EQ(caught(*w), json::array());  // evaluated after the events: nothing reached the trap

  // Once written, the page loads and registers its listener, and only then is "test:after"
  // emitted.
  held.send();
  EXPECT_EQ(harness::wait_report("held-ready"), "app://localhost/held.html");
  harness::app().emit("test:after", json{{"n", 1}});
  EXPECT_EQ(harness::wait_report("after"), (json{{"n", 1}}));
  // Cleared because the fallback refers to `held`, which is destroyed when the test ends.
  harness::set_app_fallback({});
}

// The own page leaves for a trap page 20 ms after its listener is set, while events keep
// streaming. None may reach the trap.
TEST(Bridge, APageThatNavigatesAwayWhileEventsAreSentHandsNoneToTheNextPage) {
  harness::set_page("other", "/trap2.html", kTrapPage);
  harness::set_page("app", "/leaving.html", page(R"JS(
    window.__QUIBEL_IPC__.listen("test:stream", function () {}).then(function () {
      report("leaving", true);
      setTimeout(function () { location.href = "other://localhost/trap2.html"; }, 20);
    });
  )JS"));
  PageWindow w("leaving", "app://localhost/leaving.html");
  harness::wait_report("leaving");
  // Events go out one after another until the foreign page has loaded, and a few more after.
  json got;
  int sent = 0;
  // Polls every millisecond and emits one event per failed poll. For example, if the trap first
  // reads back after 37 polls, events 0–36 went out, and the loop below sends events 37–56.
  quibel::test::eventually([&] {
    if ((got = caught(*w)).is_array()) return true;
    harness::app().emit("test:stream", json{{"n", sent++}});
    return false;
  }, quibel::test::deadline(), std::chrono::milliseconds(1));
  for (int i = 0; i < 20; ++i) harness::app().emit("test:stream", json{{"n", sent + i}});
  EXPECT_EQ(caught(*w), json::array());
}

// Throwing a std::exception rejects with its what() text, and throwing anything else rejects with
// "command <name> failed". A throwing scheme handler gives status 500.
TEST(Bridge, NoExceptionOfAnyTypeLeavesACallback) {
  harness::set_commands([](host::App&, host::Call& call) -> bool {
    if (call.command == "throws_error") throw std::runtime_error("it broke");
    if (call.command == "throws_int") throw 42;
    return false;
  });
  harness::set_app_fallback([](const host::SchemeRequest& r) -> host::SchemeResponse {
    if (r.path == "/throws") throw 42;
    host::SchemeResponse missing;
    missing.status = 404;
    return missing;
  });
  harness::set_page("app", "/throwing.html", page(R"JS(
    (async function () {
      var ipc = window.__QUIBEL_IPC__, out = {};
      for (const name of ["throws_error", "throws_int"]) {
        try { out[name] = { resolved: await ipc.invoke(name) }; } catch (e) { out[name] = { rejected: e }; }
      }
      out.scheme = (await fetch("app://localhost/throws")).status;
      report("thrown", out);
    })();
  )JS"));
  PageWindow w("throwing", "app://localhost/throwing.html");
  // Registered after creation, so whether it fires for this load is not what is checked. Only the
  // loop's survival is.
  w->on_page_load([](const std::string&) { throw 42; });
  EXPECT_EQ(harness::wait_report("thrown"), (json{{"throws_error", {{"rejected", "it broke"}}},
                                                   {"throws_int", {{"rejected", "command throws_int failed"}}},
                                                   {"scheme", 500}}));
  // A main-thread task and a script-result handler that throw leave the loop running.
  harness::app().post_to_main([] { throw 42; });
  w->evaluate_script("1", [](quibel::Result<host::Json, std::string>) { throw 42; });
  // Answering at all shows the main loop survived the throwing callbacks above.
  EXPECT_EQ(harness::evaluate(*w, "2 + 2"), 4);
  harness::set_app_fallback({});
}

// Both folders must be 0700, whatever mode they had before.
TEST(Bridge, WebKitsDataAndCacheFoldersAreTheUsersAlone) {
  const auto& paths = harness::app().paths();
  for (const auto& dir : {paths.data / "webkit", paths.cache / "webkit"}) {
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0) << dir;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << dir;
  }
}

}  // namespace

int main(int argc, char** argv) {
  host::AppDefinition definition;
  // The pid in the identifier gives each run its own data and cache folders.
  definition.identifier = "ai.quibel.desktop.hosttest" + std::to_string(::getpid());
  // A cache folder left open by an older run is made private as well.
  if (auto paths = host::app_paths(definition.identifier)) {
    // Pre-created at 0755, so the permission test checks that the app tightens a folder that
    // already exists.
    std::filesystem::create_directories(paths->cache / "webkit");
    std::filesystem::permissions(paths->cache / "webkit", std::filesystem::perms(0755));
  }
  // harness::run receives the definition and the command line.
  return harness::run(argc, argv, std::move(definition));
}
