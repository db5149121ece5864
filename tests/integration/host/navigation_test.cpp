// Navigation into the shell's own pages in a real WebKitGTK window: a page of a loopback http origin
// in a window opened for outside pages may not take the window to app://localhost by any road, and
// so never reaches the bridge; the shell's own pages and the shell itself still may.
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <mutex>
#include <optional>
#include <set>

#include "deadline.hpp"
#include "gtk_app.hpp"
#include "gtk_harness.hpp"
#include "server_thread.hpp"

namespace {

using json = nlohmann::json;

const char* kReport = R"JS(
  function report(name, value) { return window.__QUIBEL_IPC__.invoke("report", { name: name, value: value }); }
)JS";

// Every navigation WebKit asks about, and those the window's own policy let on to WebKit's default
// handling (a handler connected after the window's runs only when the window's did not decide).
class Decisions {
 public:
  explicit Decisions(host::Window& window) {
    harness::run_on_main([&] {
      view_ = static_cast<host::gtk::GtkWebWindow&>(window).webview();
      signal_ = g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW);
      hook_ = g_signal_add_emission_hook(signal_, 0, &Decisions::on_asked, this, nullptr);
      handler_ = g_signal_connect(view_, "decide-policy", G_CALLBACK(&Decisions::on_let_through), this);
    });
  }
  ~Decisions() {
    harness::run_on_main([&] {
      g_signal_remove_emission_hook(signal_, hook_);
      g_signal_handler_disconnect(view_, handler_);
    });
  }

  // Waits until WebKit has asked about `url`; whether the window let it through.
  bool wait_let_through(const std::string& url) {
    EXPECT_TRUE(harness::on_main_eventually([&] { return asked_.count(url) > 0; })) << "never asked about " << url;
    bool through = false;
    harness::run_on_main([&] { through = through_.count(url) > 0; });
    return through;
  }

 private:
  static std::string url_of(WebKitPolicyDecision* decision) {
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    return webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  }
  static gboolean on_asked(GSignalInvocationHint*, guint, const GValue* values, gpointer self) {
    auto* d = static_cast<Decisions*>(self);
    const auto type = static_cast<WebKitPolicyDecisionType>(g_value_get_enum(&values[2]));
    if (g_value_get_object(&values[0]) == d->view_ && type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
      d->asked_.insert(url_of(WEBKIT_POLICY_DECISION(g_value_get_object(&values[1]))));
    }
    return TRUE;
  }
  static gboolean on_let_through(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer self) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE) static_cast<Decisions*>(self)->through_.insert(url_of(decision));
    return FALSE;
  }

  WebKitWebView* view_ = nullptr;
  guint signal_ = 0;
  gulong hook_ = 0;
  gulong handler_ = 0;
  std::set<std::string> asked_, through_;  // main thread
};

TEST(Navigation, AForeignPageCannotTakeItsWindowIntoTheShellsPages) {
  std::mutex mutex;
  std::vector<std::string> callers;  // the pages that reached the bridge
  harness::set_commands([&](host::App&, host::Call& call) {
    std::lock_guard lock(mutex);
    callers.push_back(call.url);
    call.responder->resolve(nullptr);
    return true;
  });
  harness::set_page("app", "/index.html", std::string("<!doctype html><script>") + kReport +
                                              "window.__QUIBEL_IPC__.invoke('reached', location.href);"
                                              "report('own', location.href);</script>");

  httplib::Server server;
  server.set_keep_alive_timeout(1);  // the webview keeps its connection open; stopping waits for it
  server.Get("/page.html", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<!doctype html><body><p>outside</p></body>", "text/html");
  });
  server.Get("/redirect", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("app://localhost/index.html?from=redirect");
  });
  quibel::devserver::ServerThread serving(server);
  const std::string page = "http://127.0.0.1:" + std::to_string(serving.port()) + "/page.html";

  host::WindowOptions o;
  o.label = "quibel-agent-browser-9";
  o.title = o.label;
  o.url = page;
  o.width = 400;
  o.height = 300;
  o.focus = false;
  auto made = harness::app().create_window(o);
  ASSERT_TRUE(made) << made.error();
  host::Window& w = **made;
  std::optional<Decisions> decisions(std::in_place, w);
  ASSERT_TRUE(quibel::test::eventually([&] {
    return harness::evaluate(w, "[location.href, document.readyState]") == json{page, "complete"};
  }));

  struct Road {
    const char* name;
    const char* script;
    const char* target;
    bool stays = true;
  } roads[] = {
      {"location", "location.href = 'app://localhost/index.html?by=location'; null", "app://localhost/index.html?by=location"},
      {"link", R"JS(var a = document.createElement('a'); a.href = 'app://localhost/index.html?by=link';
                    document.body.appendChild(a); a.click(); null)JS",
       "app://localhost/index.html?by=link"},
      {"form", R"JS(var f = document.createElement('form'); f.action = 'app://localhost/index.html'; f.method = 'get';
                    var i = document.createElement('input'); i.name = 'by'; i.value = 'form'; f.appendChild(i);
                    document.body.appendChild(f); f.submit(); null)JS",
       "app://localhost/index.html?by=form"},
      {"frame", R"JS(var fr = document.createElement('iframe'); fr.src = 'app://localhost/index.html?by=frame';
                     document.body.appendChild(fr); null)JS",
       "app://localhost/index.html?by=frame"},
      {"one slash", "location.href = 'app:/localhost/index.html?by=slash'; null", "app:/localhost/index.html?by=slash"},
      {"redirect", "location.href = '/redirect'; null", "app://localhost/index.html?from=redirect", false},
  };
  for (const auto& road : roads) {
    SCOPED_TRACE(road.name);
    ASSERT_EQ(harness::evaluate(w, road.script), nullptr);
    EXPECT_FALSE(decisions->wait_let_through(road.target));
    // The foreign document is still the one shown (a refused redirect leaves none), and has no bridge.
    const json shown = harness::evaluate(w, "[location.href, typeof window.__QUIBEL_IPC__]");
    EXPECT_EQ(shown[1], "undefined");
    if (road.stays) {
      EXPECT_EQ(shown[0], page);
    }
    EXPECT_FALSE(shown[0].get<std::string>().starts_with("app:")) << shown;
  }

  // The shell's own navigation still goes there, and its page has the bridge.
  ASSERT_TRUE(w.navigate("app://localhost/index.html?by=shell"));
  EXPECT_EQ(harness::wait_report("own"), "app://localhost/index.html?by=shell");
  // And the shell's page may move on to its other pages by itself.
  ASSERT_EQ(harness::evaluate(w, "location.href = '/index.html?by=own-page'; null"), nullptr);
  EXPECT_EQ(harness::wait_report("own"), "app://localhost/index.html?by=own-page");
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(callers, (std::vector<std::string>{"app://localhost/index.html?by=shell", "app://localhost/index.html?by=own-page"}));
  }
  decisions.reset();
  ASSERT_TRUE(w.close());
  harness::set_commands({});
}

}  // namespace

int main(int argc, char** argv) {
  host::AppDefinition definition;
  definition.identifier = "ai.quibel.desktop.navigationtest" + std::to_string(::getpid());
  return harness::run(argc, argv, std::move(definition));
}
