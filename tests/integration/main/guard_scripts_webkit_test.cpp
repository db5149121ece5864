// The main window's guard scripts in real WebKit, with the session commands answered by the test.
// Most pages run the scripts with shortened timers; one runs the main window's own script as built.
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <thread>

#include "deadline.hpp"
#include "gtk_harness.hpp"
#include "i18n/i18n.hpp"
#include "i18n/commands.hpp"
#include "main/guard_scripts.hpp"
#include "main/main_window.hpp"

namespace {

using json = nlohmann::json;
using Answer = std::pair<bool, json>;  // false: the command fails with that value
namespace shell = quibel::shell;

// The guards' timers in milliseconds, shortened so that each case settles within a second or less.
// Only the first blank-guard test runs the main window's own script, and it checks a delay of
// about four seconds instead.
constexpr shell::GuardTimes kFast{.blank_check = 150, .picker_closed = 100, .legacy_watch = 400, .poll = 100};

// The expected English words come from the same catalogue the scripts publish, so a change to the
// wording changes both sides. The lookup result is dereferenced without a check.
std::string word(const char* key) { return std::string(*quibel::i18n::lookup("en-US", key)); }

// The recovery words come first, followed by both guards, all in one string. It becomes a single
// init script in a GuardedPage, or an inline script in the framed page.
std::string fast_scripts() {
  return quibel::i18n::words_script("recovery") + "\n" + shell::blank_guard_script(kFast) +
         shell::stale_picker_guard_script(kFast);
}

// The commands the guards call, answered as the test says; every call is kept, in order.
class Commands {
 public:
  // The handler holds `this`, so copying is deleted. The destructor resets the handler to empty so
  // that a call arriving after a case ends never reaches a destroyed object. The tables build one
  // Commands per case, after blanking the window, so each case starts with an empty call log.
  Commands() {
    harness::set_commands([this](host::App&, host::Call& call) { return handle(call); });
  }
  ~Commands() { harness::set_commands({}); }
  Commands(const Commands&) = delete;
  Commands& operator=(const Commands&) = delete;

  // The answers of `command`, one per call; the last one stays for every later call.
  void answer(const std::string& command, std::vector<Answer> answers) {
    std::lock_guard lock(mutex_);
    // Replaces any queue set earlier for the same command, which is how tests override
    // nothing_found. Worked case: with answers {A, B}, the first call gets A and pops it, and
    // every later call gets B. An empty vector leaves an empty queue, and handle then reports the
    // command as unknown.
    answers_[command] = std::deque<Answer>(answers.begin(), answers.end());
  }
  // "command" or "command {args}".
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    // Returns a copy taken under the lock, so the caller can iterate while the page keeps calling.
    return calls_;
  }
  size_t count(const std::string& command) const {
    std::lock_guard lock(mutex_);
    // A call matches when it is exactly `command` or starts with `command` plus a space. So
    // "cmd_select_workspace" counts calls with any arguments, while a full string such as
    // `cmd_select_workspace {"slug":"gamma"}` matches only those arguments.
    return static_cast<size_t>(std::count_if(calls_.begin(), calls_.end(), [&](const std::string& c) {
      return c == command || c.starts_with(command + " ");
    }));
  }
  void wait_for(const std::string& command, size_t n = 1) {
    std::unique_lock lock(mutex_);
    // Waits until at least `n` matching calls have been recorded, up to quibel::test::deadline().
    // The predicate is checked again after every notify from handle, including notifies for
    // unanswered commands.
    const bool came = called_.wait_for(lock, quibel::test::deadline(), [&] {
      return std::count_if(calls_.begin(), calls_.end(), [&](const std::string& c) {
               return c == command || c.starts_with(command + " ");
             }) >= static_cast<std::ptrdiff_t>(n);
    });
    // Timing out throws instead of returning, so a test fails at the wait rather than at a later
    // comparison against a short log.
    if (!came) throw std::runtime_error("no call of " + command);
  }

 private:
  bool handle(host::Call& call) {
    Answer a;
    {
      std::lock_guard lock(mutex_);
      // Every call is recorded before its answer is looked up, so unknown commands appear in
      // calls() as well. Arguments are appended as compact JSON, for example `cmd_select_workspace
      // {"slug":"acme"}`. Answers are looked up by command name alone.
      calls_.push_back(call.args.empty() ? call.command : call.command + " " + call.args.dump());
      auto it = answers_.find(call.command);
      if (it == answers_.end() || it->second.empty()) {
        called_.notify_all();
        return false;  // the bridge's own unknown-command error
      }
      // The answer is copied out so that the responder runs after the lock is released. Waiters
      // are notified on this path too, not only for unknown commands.
      a = it->second.front();
      if (it->second.size() > 1) it->second.pop_front();
    }
    called_.notify_all();
    // The first element of the pair chooses resolve or reject. The second is passed to the page as
    // is, whether it is a string or an object.
    if (a.first) {
      call.responder->resolve(a.second);
    } else {
      call.responder->reject(a.second);
    }
    return true;
  }

  // Mutable so that the const readers can lock it. It guards both the answer queues and the call
  // log, which the bridge thread and the test thread touch concurrently.
  mutable std::mutex mutex_;
  std::condition_variable called_;
  std::map<std::string, std::deque<Answer>> answers_;
  std::vector<std::string> calls_;
};

// What a screen shows: title, detail, the visible buttons, whether it turns a spinner.
const char* kScreen = R"JS((function () {
  var h1 = document.querySelector("h1");
  var detail = document.querySelector("#quibel-blank-detail, #quibel-picker-detail");
  return {
    title: h1 ? h1.textContent : null,
    detail: detail ? detail.textContent : null,
    buttons: Array.from(document.querySelectorAll("button"))
      .filter(function (b) { return b.style.display !== "none"; })
      .map(function (b) { return b.textContent; }),
    spinner: document.querySelector('[aria-hidden="true"]') !== null
  };
})())JS";

// Builds the same four-key object that kScreen returns from the page, so a whole screen is
// compared in one EXPECT_EQ. Buttons are compared in document order.
json screen(const std::string& title, const std::string& detail, std::vector<std::string> buttons,
            bool spinner = false) {
  return {{"title", title}, {"detail", detail}, {"buttons", buttons}, {"spinner", spinner}};
}

// A page in a window of its own whose documents start with `scripts`. The cases of a table share one
// window: each blanks it (which ends the last case's document and its timers), then loads its page.
class GuardedPage {
 public:
  // Starts on about:blank so that a table can load each case's page itself through load().
  explicit GuardedPage(const std::string& scripts) : GuardedPage("about:blank", scripts) {}
  GuardedPage(const std::string& url, const std::string& scripts) {
    // Gives every window its own label ("guarded-1", "guarded-2", …). A label like "main" names a
    // single window in the app, so reusing one would clash.
    static int windows = 0;
    host::WindowOptions o;
    o.label = "guarded-" + std::to_string(++windows);
    o.url = url;
    // The scripts are one init script, so every document loaded in this window starts with them,
    // including each case's page after blank().
    o.init_scripts = {scripts};
    auto w = harness::app().create_window(o);
    if (!w) throw std::runtime_error(w.error());
    window_ = *w;
  }
  // The result of closing is discarded, since a destructor has no way to report it.
  ~GuardedPage() { (void)window_->close(); }
  GuardedPage(const GuardedPage&) = delete;
  GuardedPage& operator=(const GuardedPage&) = delete;

  json eval(const std::string& script) { return harness::evaluate(*window_, script); }
  // Opens `url` in the window, once its document has replaced the one shown before.
  void load(const std::string& url) {
    // Marks the current document. A new document has no such global, so waiting for it to be
    // undefined proves the navigation replaced the page. Without this step, a condition could be
    // met by the previous case's document.
    eval("window.__replaced = true");
    if (auto opened = window_->navigate(url); !opened) throw std::runtime_error(opened.error());
    wait_until("window.__replaced === undefined");
  }
  void blank() { load("about:blank"); }
  void wait_until(const std::string& condition) {
    // The condition is wrapped in `!!()` so that any truthy value compares equal to true. The
    // polling and its time limit belong to quibel::test::eventually. On failure, the throw names
    // the condition.
    if (!quibel::test::eventually([&] { return eval("!!(" + condition + ")") == true; })) {
      throw std::runtime_error("never true: " + condition);
    }
  }
  json screen() { return eval(kScreen); }
  // Waits for the screen titled `title`, then reads it.
  json screen_titled(const std::string& title) {
    // The title is JSON-encoded into a JavaScript string literal, so titles holding quotes,
    // ampersands or markup (as in the words tests) still form a valid expression.
    wait_until("document.querySelector('h1') && document.querySelector('h1').textContent === " + json(title).dump());
    return screen();
  }
  void press(const std::string& label) {
    // Clicks the first button whose text equals the label exactly, without regard to visibility.
    // The assertion fails, naming the label, when no button matches.
    ASSERT_EQ(eval("(function () { var b = Array.from(document.querySelectorAll('button')).find(function (b) {"
                   " return b.textContent === " + json(label).dump() + "; }); if (b) b.click(); return !!b; })()"),
              true)
        << label;
  }

 private:
  std::shared_ptr<host::Window> window_;
};

// A page whose body holds only what is given, a marker the guards do not count as content, and a
// flag raised `after` ms past the DOM content, once the guards have had their look.
std::string page(const std::string& body, int after) {
  // The empty template#page is the marker that kUntouched looks for. Its presence together with
  // the absence of an h1 means no guard replaced the body.
  return "<!doctype html><html><head><title>page</title></head><body><template id=\"page\"></template>" + body +
         "<script>document.addEventListener('DOMContentLoaded', function () { setTimeout(function () {"
         " window.__looked = true; }, " +
         std::to_string(after) + "); });</script></body></html>";
}
// 150 + 100 + 100 = 350 ms. This is past the blank check and the picker-closed wait, with 100 ms
// to spare, before a page counts as looked at.
const int kBlankLooked = kFast.blank_check + kFast.picker_closed + 100;
// 400 + 100 = 500 ms, which is past the window during which the stale picker guard watches for a
// legacy picker.
const int kPickerLooked = kFast.legacy_watch + 100;

const char* kUntouched = "document.getElementById('page') !== null && document.querySelector('h1') === null";

// The two shapes of a cmd_current_session answer. Other tests add a session with an empty slug and
// a failed query.
const json kSignedIn = {{"has_session", true}, {"workspace_slug", "acme"}};
const json kSignedOut = {{"has_session", false}, {"workspace_slug", nullptr}};

// ----- the blank guard -----

TEST(BlankGuard, TheMainWindowsOwnScriptShowsTheScreenFourSecondsAfterTheContentLoaded) {
  Commands commands;
  // The session query succeeds, while the token refresh that Retry starts is rejected.
  commands.answer("cmd_current_session", {{true, kSignedIn}});
  commands.answer("cmd_refresh_access_token", {{false, json("token store: keyring: locked")}});
  // The page counts its loads in sessionStorage, which survives a reload. It measures how long
  // after the DOMContentLoaded event started the blank title appeared.
  harness::set_page("app", "/index.html", R"(<!doctype html><html><body><script>
    sessionStorage.setItem("loads", String(Number(sessionStorage.getItem("loads") || 0) + 1));
    document.addEventListener("DOMContentLoaded", function () {
      // From the event's own start, which comes before the guard's listener and its timer, however
      // long the listeners between take on a busy machine.
      var start = performance.getEntriesByType("navigation")[0].domContentLoadedEventStart;
      new MutationObserver(function (_, watcher) {
        if (!document.getElementById("quibel-blank-title")) return;
        window.__shownAfter = performance.now() - start;
        watcher.disconnect();
      }).observe(document.documentElement, { childList: true, subtree: true });
    });
  </script></body></html>)");
  // The page globals that init_script turns into the main window's full script, as built.
  const shell::PageGlobals globals{"https://api.example", "1.0.0", false, "tok", true, "acme", "https://web.example",
                                   false};
  GuardedPage page("app://localhost/index.html", shell::init_script(globals));

  EXPECT_EQ(page.screen_titled(word("recovery.blank.title")),
            screen(word("recovery.blank.title"), word("recovery.blank.detail.noConnection"),
                   {word("recovery.blank.retry"), word("recovery.blank.signInAgain")}));
  // The bound sits 10 ms below four seconds, measured from the event's start.
  EXPECT_GE(page.eval("window.__shownAfter").get<double>(), 3990.0);
  // The screen sets the document language from the published words, and Retry carries its element
  // id.
  EXPECT_EQ(page.eval("[document.documentElement.lang, document.getElementById('quibel-blank-retry').id]"),
            (json{"en-US", "quibel-blank-retry"}));

  // Retry refreshes the token, and reloads the page even though the refresh failed.
  page.press(word("recovery.blank.retry"));
  // A second load proves the page reloaded after the rejected refresh.
  page.wait_until("sessionStorage.getItem('loads') === '2'");
  // Exactly two calls, in order: the session query made when the guard decided, then the refresh
  // made by Retry.
  EXPECT_EQ(commands.calls(), (std::vector<std::string>{"cmd_current_session", "cmd_refresh_access_token"}));
}

TEST(BlankGuard, LeavesPagesWithContentOtherPathsAndFramesAlone) {
  Commands commands;
  commands.answer("cmd_current_session", {{true, kSignedIn}});
  // A frame page that carries the scripts inline and has an empty body, served at the guarded file
  // name below a folder.
  const std::string blank_frame = page("<script>" + fast_scripts() + "</script>", kBlankLooked);
  harness::set_page("app", "/frame/index.html", blank_frame);
  struct Case {
    const char* path;
    std::string body;
  } cases[] = {
      {"/index.html", "<p>Loading</p>"},
      {"/index.html", "<div><button>Open</button></div>"},
      {"/index.html", "<div aria-busy=\"true\"></div>"},
      {"/index.html", "<div data-component=\"chat-app-shell-skeleton\"></div>"},
      {"/", ""},
      {"/workspace-picker.html", ""},
      {"/app/index.htm", ""},
      // A blank document at the guarded path, in a frame: the script runs there and does nothing.
      {"/framed.html", "<iframe src=\"app://localhost/frame/index.html\"></iframe>"},
  };
  GuardedPage guarded(fast_scripts());
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.body);
    // Each case serves its own body at its path before loading it. Later cases reuse paths, such
    // as /index.html, with new bodies.
    harness::set_page("app", c.path, page(c.body, kBlankLooked));
    guarded.load(std::string("app://localhost") + c.path);
    guarded.wait_until("window.__looked");
    EXPECT_EQ(guarded.eval(kUntouched), true);
    // Only the framed case needs the second look. The frame's own timer must have fired before its
    // document is inspected.
    if (c.body.starts_with("<iframe")) {
      guarded.wait_until("document.querySelector('iframe').contentWindow.__looked");
      // Inside the frame: the marker is still present, there is no h1, and the blank guard never
      // set its installed flag.
      EXPECT_EQ(guarded.eval("(function () { var w = document.querySelector('iframe').contentWindow;"
                             " return [w.document.getElementById('page') !== null, w.document.querySelector('h1') === null,"
                             " w.__QUIBEL_BLANK_GUARD_INSTALLED__ === undefined]; })()"),
                (json{true, true, true}));
    }
  }
  // Across all eight cases the guard made no call, not even a session query.
  EXPECT_EQ(commands.calls(), std::vector<std::string>{});
}

TEST(BlankGuard, SignedInItOffersRetryAndSigningInAgainWhichOpensThePicker) {
  Commands commands;
  commands.answer("cmd_current_session", {{true, kSignedIn}});
  // Signing in again asks the shell to open the picker. That succeeds, so the screen keeps both
  // buttons.
  commands.answer("cmd_open_workspace_picker", {{true, nullptr}});
  harness::set_page("app", "/index.html", page("", kBlankLooked));
  GuardedPage guarded("app://localhost/index.html", fast_scripts());
  EXPECT_EQ(guarded.screen_titled(word("recovery.blank.title")),
            screen(word("recovery.blank.title"), word("recovery.blank.detail.noConnection"),
                   {word("recovery.blank.retry"), word("recovery.blank.signInAgain")}));
  guarded.press(word("recovery.blank.signInAgain"));
  // The click's command arrives asynchronously through the bridge, so the test waits for it before
  // reading the log.
  commands.wait_for("cmd_open_workspace_picker");
  EXPECT_EQ(commands.calls(), (std::vector<std::string>{"cmd_current_session", "cmd_open_workspace_picker"}));
}

TEST(BlankGuard, SignedOutItOpensThePickerAndSaysSoWhenThePickerNeverCame) {
  struct Case {
    const char* name;
    Answer session;
    Answer picker;
    std::string detail;
  } cases[] = {
      {"no session", {true, kSignedOut}, {true, nullptr}, word("recovery.blank.detail.pickerClosed")},
      {"a session without a workspace", {true, {{"has_session", true}, {"workspace_slug", ""}}}, {true, nullptr},
       word("recovery.blank.detail.pickerClosed")},
      {"a failed session query", {false, json("token store: keyring: locked")}, {true, nullptr},
       word("recovery.blank.detail.pickerClosed")},
      {"a picker that cannot open", {true, kSignedOut}, {false, json("backend: main window is unavailable")},
       "backend: main window is unavailable"},
      {"a failure without text", {true, kSignedOut}, {false, json{{"message", "no window"}}}, "no window"},
  };
  GuardedPage guarded(fast_scripts());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    guarded.blank();
    Commands commands;
    commands.answer("cmd_current_session", {c.session});
    commands.answer("cmd_open_workspace_picker", {c.picker});
    harness::set_page("app", "/index.html", page("", kBlankLooked));
    guarded.load("app://localhost/index.html");
    EXPECT_EQ(guarded.screen_titled(word("recovery.blank.title")),
              screen(word("recovery.blank.title"), c.detail, {word("recovery.blank.retry")}));
    EXPECT_EQ(commands.calls(), (std::vector<std::string>{"cmd_current_session", "cmd_open_workspace_picker"}));
  }
}

TEST(BlankGuard, WithoutTheCommandBridgeItAsksForARestart) {
  Commands commands;
  harness::set_page("other", "/index.html", page("", kBlankLooked));
  // Pages from the "other" scheme reach no commands. The guard asks for a restart and leaves the
  // call log empty.
  GuardedPage guarded("other://localhost/index.html", fast_scripts());
  EXPECT_EQ(guarded.screen_titled(word("recovery.blank.title")),
            screen(word("recovery.blank.title"), word("recovery.blank.detail.restart"), {word("recovery.blank.retry")}));
  EXPECT_EQ(commands.calls(), std::vector<std::string>{});
}

// The words as the shell last published them, whatever they hold: shown as text, never as markup.
TEST(BlankGuard, ShowsTheWordsAsTextInTheirLanguage) {
  Commands commands;
  commands.answer("cmd_current_session", {{true, kSignedIn}});
  // The title carries markup and an inline handler. Retry's word is empty, and signInAgain is
  // missing.
  const json words = {{"locale", "ko-KR"},
                      {"text",
                       {{"recovery.blank.title", "<img src=x onerror=\"window.__ran = true\"> & <b>열기</b>"},
                        {"recovery.blank.detail.noConnection", "<i>연결</i>"},
                        {"recovery.blank.retry", ""}}}};
  harness::set_page("app", "/index.html", page("", kBlankLooked));
  GuardedPage guarded("app://localhost/index.html",
                      fast_scripts() + "window.__QUIBEL_SHELL_TEXT__ = " + words.dump() + ";\n");
  const std::string title = words["text"]["recovery.blank.title"];
  EXPECT_EQ(guarded.screen_titled(title),
            screen(title, "<i>연결</i>", {"recovery.blank.retry", "recovery.blank.signInAgain"}));
  // No element was created from the markup and the handler never ran. The language follows the
  // published locale, and the screen's first element breaks words with keep-all.
  EXPECT_EQ(guarded.eval("[document.querySelectorAll('img, b, i').length, window.__ran === undefined,"
                         " document.documentElement.lang, document.body.firstChild.style.wordBreak]"),
            (json{0, true, "ko-KR", "keep-all"}));
}

// ----- the stale picker guard -----

const char* kSignInSentence = "Sign in to continue.";
// The legacy picker's sentences, matched exactly. Dropping the period (as in the "other words"
// case) leaves a page alone.
const char* kWaitingSentence = "Complete sign-in in your browser, then come back here.";

json sign_in_screen() {
  // The screens the stale picker guard draws. The waiting and opening screens turn a spinner.
  return screen(word("recovery.signIn.title"), word("recovery.signIn.description"), {word("recovery.signIn.button")});
}
json waiting_screen() {
  return screen(word("recovery.waiting.title"), word("recovery.waiting.description"),
                {word("recovery.waiting.reopen"), word("recovery.waiting.cancel")}, true);
}
json error_screen(const std::string& message) {
  return screen(word("recovery.failed.title"), message, {word("recovery.failed.retry"), word("recovery.failed.back")});
}
json opening_screen(const std::string& slug) {
  // The opening message has the chosen slug put into the catalogue text.
  return screen(word("recovery.opening.title"),
                quibel::i18n::text_with_in("en-US", "recovery.opening.message", {{"slug", slug}}), {}, true);
}

// The polled commands answer nothing found unless the test says otherwise.
void nothing_found(Commands& commands) {
  // Defaults for the three polled commands. Each test's own answer() calls replace them one
  // command at a time.
  commands.answer("cmd_current_session", {{true, kSignedOut}});
  commands.answer("cmd_take_desktop_auth_handoff", {{true, nullptr}});
  commands.answer("cmd_take_desktop_auth_debug_events", {{true, json::array()}});
}

std::string legacy_picker(const char* sentence) {
  // Legacy picker markup: a brand heading, the sentence and a Continue button, with the look flag
  // set 500 ms after the content loads.
  return page(std::string("<h2>Quibel</h2><p>") + sentence + "</p><button>Continue</button>", kPickerLooked);
}

TEST(StalePickerGuard, ReplacesOnlyALegacyPickerOnItsOwnScreenWithoutStartingASignIn) {
  struct Case {
    const char* name;
    std::string url;
    std::string body;
    json shown;  // null: left alone
  } cases[] = {
      {"legacy, waiting", "app://localhost/workspace-picker.html",
       std::string("<p>") + kWaitingSentence + "</p>", waiting_screen()},
      {"legacy, signing in", "app://localhost/workspace-picker.html", std::string("<h2>") + kSignInSentence + "</h2>",
       sign_in_screen()},
      {"legacy, below a folder", "app://localhost/v2/workspace-picker.html",
       std::string("<p>") + kSignInSentence + "</p>", sign_in_screen()},
      {"current, with the brand image", "app://localhost/workspace-picker.html",
       std::string("<img alt=\"Quibel\" src=\"/logo.svg\"><p>") + kWaitingSentence + "</p>", nullptr},
      {"other words", "app://localhost/workspace-picker.html", "<p>Sign in to continue</p>", nullptr},
      {"another page", "app://localhost/index.html", std::string("<p>") + kSignInSentence + "</p>", nullptr},
      {"no command bridge", "other://localhost/workspace-picker.html", std::string("<p>") + kSignInSentence + "</p>",
       nullptr},
  };
  GuardedPage guarded(fast_scripts());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    guarded.blank();
    Commands commands;
    nothing_found(commands);
    const bool app = c.url.starts_with("app:");
    const std::string path = c.url.substr(c.url.find("localhost") + 9);
    harness::set_page(app ? "app" : "other", path, page(c.body, kPickerLooked));
    guarded.load(c.url);
    if (c.shown.is_null()) {
      guarded.wait_until("window.__looked");
      EXPECT_EQ(guarded.eval(kUntouched), true);
      // A page left alone never queries the session, so the guard has not started polling.
      EXPECT_EQ(commands.count("cmd_current_session"), 0u);
    } else {
      EXPECT_EQ(guarded.screen_titled(c.shown["title"]), c.shown);
      // A replaced page gets the brand title, language and image, and sets the guard's installed
      // flag.
      EXPECT_EQ(guarded.eval("[document.title, document.documentElement.lang, "
                             "document.querySelector('img').alt, window.__QUIBEL_STALE_PICKER_GUARD_INSTALLED__]"),
                (json{"Quibel", "en-US", "Quibel", true}));
      // A recorded diagnostics query shows that a poll ran after the screen was drawn.
      commands.wait_for("cmd_take_desktop_auth_debug_events");  // it polls
    }
    // In no case, replaced or not, does the guard start a browser sign-in by itself.
    EXPECT_EQ(commands.count("cmd_sign_in_with_browser"), 0u);
  }
}

TEST(StalePickerGuard, WatchesThePageForALegacyPickerOnlyForItsFirstSeconds) {
  struct Case {
    int after;  // ms past the DOM content at which the page turns into a legacy picker
    bool replaced;
  } cases[] = {{50, true}, {kFast.legacy_watch + 200, false}};
  GuardedPage guarded(fast_scripts());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.after);
    guarded.blank();
    Commands commands;
    nothing_found(commands);
    harness::set_page("app", "/workspace-picker.html",
                      page("<script>document.addEventListener('DOMContentLoaded', function () { setTimeout(function () {"
                           " var p = document.createElement('p'); p.textContent = '" +
                               std::string(kSignInSentence) + "'; document.body.appendChild(p);"
                               " window.__turned = true; }, " + std::to_string(c.after) + "); });</script>",
                           kPickerLooked));
    guarded.load("app://localhost/workspace-picker.html");
    if (c.replaced) {
      EXPECT_EQ(guarded.screen_titled(word("recovery.signIn.title")), sign_in_screen());
    } else {
      // The late case waits until the page has turned, so kUntouched checks a page that really
      // holds the sentence.
      guarded.wait_until("window.__turned");
      EXPECT_EQ(guarded.eval(kUntouched), true);
    }
  }
}

TEST(StalePickerGuard, EachPollLooksForASessionThenTheHandoffThenTheSignInDiagnostics) {
  struct Case {
    const char* name;
    std::map<std::string, std::vector<Answer>> answers;
    json shown;
    std::vector<std::string> selected;
  } cases[] = {
      {"a stored session and workspace", {{"cmd_current_session", {{true, kSignedIn}}}}, opening_screen("acme"),
       {"cmd_select_workspace {\"slug\":\"acme\"}"}},
      {"a handoff that chose the workspace",
       {{"cmd_take_desktop_auth_handoff",
         {{true, {{"auto_selected_slug", "  beta "}, {"workspaces", json::array()}}}, {true, nullptr}}}},
       opening_screen("beta"), {"cmd_select_workspace {\"slug\":\"beta\"}"}},
      {"a state miss after others",
       {{"cmd_take_desktop_auth_debug_events",
         {{true, {{{"event", "callback-received"}, {"data", {{"message", "x"}}}}, {{"event", "callback-state-miss"}}}},
          {true, json::array()}}}},
       error_screen(word("recovery.failed.expired")), {}},
      {"a failed exchange", {{"cmd_take_desktop_auth_debug_events", {{true, {{{"event", "exchange-http-failed"}}}}, {true, json::array()}}}},
       error_screen(word("recovery.failed.exchange")), {}},
      {"a failed exchange command without a message",
       {{"cmd_take_desktop_auth_debug_events",
         {{true, {{{"event", "exchange-command-failed"}, {"data", json::object()}}}}, {true, json::array()}}}},
       error_screen(word("recovery.failed.generic")), {}},
      {"no refresh token",
       {{"cmd_take_desktop_auth_debug_events",
         {{true, {{{"event", "exchange-missing-refresh-token"}, {"data", {{"message", "  no refresh token \n"}}}}}},
          {true, json::array()}}}},
       error_screen("no refresh token"), {}},
      {"failed queries count as nothing found",
       {{"cmd_current_session", {{false, json("token store: keyring: locked")}}},
        {"cmd_take_desktop_auth_handoff", {{false, json("state not managed")}}},
        {"cmd_take_desktop_auth_debug_events",
         {{true, {{{"event", "exchange-missing-access-token"}, {"data", {{"message", "no access token"}}}}}},
          {true, json::array()}}}},
       error_screen("no access token"), {}},
  };
  GuardedPage guarded(fast_scripts());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    guarded.blank();
    Commands commands;
    nothing_found(commands);
    for (const auto& [command, answers] : c.answers) commands.answer(command, answers);
    // Selection always succeeds here. Only the two cases that find a workspace call it, each with
    // its slug.
    commands.answer("cmd_select_workspace", {{true, nullptr}});
    harness::set_page("app", "/workspace-picker.html", legacy_picker(kSignInSentence));
    guarded.load("app://localhost/workspace-picker.html");
    EXPECT_EQ(guarded.screen_titled(c.shown["title"]), c.shown);
    std::vector<std::string> selected;
    for (const auto& call : commands.calls()) {
      if (call.starts_with("cmd_select_workspace")) selected.push_back(call);
    }
    EXPECT_EQ(selected, c.selected);
  }
}

TEST(StalePickerGuard, AHandoffWithSeveralWorkspacesLetsTheUserChoose) {
  Commands commands;
  nothing_found(commands);
  // Entries with a blank or missing slug get no button. Names are trimmed, and the blank name of "
  // gamma " falls back to its trimmed slug, leaving two buttons.
  const json workspaces = json::array({{{"slug", "alpha"}, {"name", "  Alpha Team "}},
                                       {{"slug", "   "}, {"name", "No slug"}},
                                       {{"name", "Missing slug"}},
                                       {{"slug", " gamma "}, {"name", " "}}});
  commands.answer("cmd_take_desktop_auth_handoff",
                  {{true, {{"auto_selected_slug", nullptr}, {"workspaces", workspaces}}}, {true, nullptr}});
  commands.answer("cmd_select_workspace", {{true, nullptr}});
  harness::set_page("app", "/workspace-picker.html", legacy_picker(kWaitingSentence));
  GuardedPage guarded("app://localhost/workspace-picker.html", fast_scripts());
  EXPECT_EQ(guarded.screen_titled(word("recovery.workspaces.title")),
            screen(word("recovery.workspaces.title"), word("recovery.workspaces.description"), {"Alpha Team", "gamma"}));
  EXPECT_EQ(guarded.eval("document.querySelectorAll('#quibel-picker-workspaces button.quibel-picker-button').length"), 2);
  guarded.press("gamma");
  EXPECT_EQ(guarded.screen_titled(word("recovery.opening.title")), opening_screen("gamma"));
  commands.wait_for("cmd_select_workspace");
  // The pressed workspace is selected once, with its trimmed slug.
  EXPECT_EQ(commands.count("cmd_select_workspace {\"slug\":\"gamma\"}"), 1u);
}

TEST(StalePickerGuard, SignInRunsFromTheScreensAndShowsItsFailure) {
  Commands commands;
  nothing_found(commands);
  // The first rejection is trimmed and shown. The second is whitespace only, so it becomes the
  // generic text and stays for any later call.
  commands.answer("cmd_sign_in_with_browser", {{false, json("  http: connection refused ")}, {false, json("   ")}});
  harness::set_page("app", "/workspace-picker.html", legacy_picker(kSignInSentence));
  GuardedPage guarded("app://localhost/workspace-picker.html", fast_scripts());
  EXPECT_EQ(guarded.screen_titled(word("recovery.signIn.title")), sign_in_screen());
  guarded.press(word("recovery.signIn.button"));
  EXPECT_EQ(guarded.screen_titled(word("recovery.failed.title")), error_screen("http: connection refused"));
  guarded.press(word("recovery.failed.retry"));
  guarded.wait_until("document.getElementById('quibel-picker-detail').textContent === " +
                     json(word("recovery.failed.generic")).dump());
  // Back returns to the sign-in screen without starting another sign-in, so exactly two were made.
  guarded.press(word("recovery.failed.back"));
  EXPECT_EQ(guarded.screen_titled(word("recovery.signIn.title")), sign_in_screen());
  EXPECT_EQ(commands.count("cmd_sign_in_with_browser"), 2u);
}

// A selection that keeps failing must not flip the screens at every poll: the guard waits for the
// user before it selects again.
TEST(StalePickerGuard, AFailedSelectionIsNotRepeatedUntilTheUserActs) {
  Commands commands;
  nothing_found(commands);
  commands.answer("cmd_current_session", {{true, kSignedIn}});
  commands.answer("cmd_select_workspace", {{false, json("backend: main window is unavailable")}});
  harness::set_page("app", "/workspace-picker.html", legacy_picker(kSignInSentence));
  GuardedPage guarded("app://localhost/workspace-picker.html", fast_scripts());
  EXPECT_EQ(guarded.screen_titled(word("recovery.failed.title")), error_screen("backend: main window is unavailable"));
  const size_t polls = commands.count("cmd_current_session");
  // Waits ten poll periods (1000 ms). Neither the selection nor the session query repeats while
  // the error is shown.
  std::this_thread::sleep_for(std::chrono::milliseconds(10 * kFast.poll));
  EXPECT_EQ(commands.count("cmd_select_workspace"), 1u);
  EXPECT_EQ(commands.count("cmd_current_session"), polls);
  EXPECT_EQ(guarded.screen(), error_screen("backend: main window is unavailable"));

  guarded.press(word("recovery.failed.back"));
  // Back resumes polling. The session is still stored, so the guard selects again, that selection
  // fails again, and the error returns.
  commands.wait_for("cmd_select_workspace", 2);
  EXPECT_EQ(guarded.screen_titled(word("recovery.failed.title")), error_screen("backend: main window is unavailable"));
}

TEST(StalePickerGuard, ScreensDrawnLaterUseTheWordsPublishedSinceAndShowThemAsText) {
  Commands commands;
  nothing_found(commands);
  harness::set_page("app", "/workspace-picker.html", legacy_picker(kWaitingSentence));
  GuardedPage guarded("app://localhost/workspace-picker.html", fast_scripts());
  EXPECT_EQ(guarded.screen_titled(word("recovery.waiting.title")), waiting_screen());

  const std::string title = "<b>Anmelden</b> & <script>window.__ran = 1</script>";
  const json words = {{"locale", "de-DE"}, {"text", {{"recovery.signIn.title", title}}}};
  // Words published after the first screen was drawn.
  guarded.eval("window.__QUIBEL_SHELL_TEXT__ = " + words.dump());
  // The screen already drawn keeps its English words.
  EXPECT_EQ(guarded.screen(), waiting_screen()) << "a drawn screen keeps its words";
  guarded.press(word("recovery.waiting.cancel"));
  // The new words replace the whole set. Keys they lack (description and button) show as their key
  // names, not the English text.
  EXPECT_EQ(guarded.screen_titled(title), screen(title, "recovery.signIn.description", {"recovery.signIn.button"}));
  // The title stays text with no child elements, its script never ran, and the language follows
  // the new locale.
  EXPECT_EQ(guarded.eval("[document.querySelector('h1').children.length, window.__ran === undefined,"
                         " document.documentElement.lang]"),
            (json{0, true, "de-DE"}));
}

}  // namespace

int main(int argc, char** argv) {
  host::AppDefinition definition;
  // The process id makes the app identifier differ from one test process to the next.
  definition.identifier = "ai.quibel.desktop.guardtest" + std::to_string(::getpid());
  return harness::run(argc, argv, std::move(definition));
}
