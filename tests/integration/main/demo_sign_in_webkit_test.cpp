// The demo client's pages in real WebKit, calling the shell's commands through the real bridge: the
// workspace picker tells why a sign-in failed (no web browser, a keychain that refuses the tokens),
// and the index page shows the session the shell holds now. The process has no web browser: its
// XDG folders are empty, so the desktop's real opener finds no handler for http.
#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <thread>

#include "auth/deep_link.hpp"
#include "auth/sign_in.hpp"
#include "demo_client.hpp"
#include "gtk_harness.hpp"
#include "host/gio/opener.hpp"
#include "main/commands.hpp"
#include "main/main_window.hpp"
#include "auth_service.hpp"
#include "server_thread.hpp"
#include "unit/auth/session_keychain.hpp"

namespace {

using json = nlohmann::json;

// The dev service's sign-in routes and report endpoint, for the whole process.
struct DevService {
  DevService() {
    server.set_keep_alive_timeout(1);  // the webview keeps its connection open; stopping waits for it
    auth.install(server);
    reports.install(server);
    running.emplace(server);
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(running->port()); }

  quibel::devserver::AuthService auth{"acme"};
  quibel::devserver::ReportLog reports;
  httplib::Server server;
  std::optional<quibel::devserver::ServerThread> running;
};
DevService* service = nullptr;

// The process's keychain: managed state is set once per process, so the sign-in services made by
// the first test hold it for all of them (the tests run in their order: the refusing one last but one).
quibel::testing::SessionKeychain& session_keychain() {
  static quibel::testing::SessionKeychain keychain;
  return keychain;
}

// The shell's commands with its sign-in state, the process's keychain and the desktop's real opener,
// as setup registers them.
quibel::auth::Env shell_env() {
  const auto& keychain = session_keychain();
  static const quibel::ipc::Dispatcher* dispatcher = [] {
    auto* d = new quibel::ipc::Dispatcher();
    quibel::shell::define_commands(*d);
    return d;
  }();
  harness::set_commands([](host::App& app, host::Call& call) { return dispatcher->dispatch(app, call); });
  harness::set_app_fallback([](const host::SchemeRequest& r) {
    return demo_client::demo_file(r.path, service->running->port());
  });
  std::optional<quibel::auth::Env> env;
  harness::run_on_main([&] {
    host::App& app = harness::app();
    app.manage(std::make_shared<quibel::auth::AuthState>(app.tasks().clock()));
    app.manage(std::make_shared<quibel::auth::Services>(quibel::auth::Services{
        {service->origin(), service->origin()}, keychain.store(), false, host::open_uri, [] {}}));
    env = quibel::auth::managed_env(app);
  });
  return *env;
}

// The window "main" showing `url`: made, or moved there as the shell moves it.
std::shared_ptr<host::Window> main_window_at(const std::string& url) {
  if (auto w = harness::app().window("main")) {
    if (auto moved = w->navigate(url); !moved) throw std::runtime_error(moved.error());
    return w;
  }
  host::WindowOptions o;
  o.label = "main";
  o.url = url;
  auto w = harness::app().create_window(o);
  if (!w) throw std::runtime_error(w.error());
  return std::move(*w);
}

// Evaluates `expression` in the window until `done` holds for its value; the last value.
json eventually(host::Window& w, const std::string& expression, const std::function<bool(const json&)>& done) {
  const auto end = std::chrono::steady_clock::now() + quibel::test::deadline(std::chrono::seconds(20));
  json value = harness::evaluate(w, expression);
  while (!done(value) && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    value = harness::evaluate(w, expression);
  }
  return value;
}

// The picker, once its button is offered: its listeners are registered by then.
std::shared_ptr<host::Window> ready_picker() {
  auto picker = main_window_at(quibel::shell::kPickerUrl);
  // A fresh page: nothing said about a sign-in yet.
  const char* kReady = R"(location.pathname + ":" + !document.getElementById("sign-in").hidden + ":" +
                          document.getElementById("sign-in-status").textContent)";
  const json offered = eventually(*picker, kReady, [](const json& v) { return v == "/workspace-picker.html:true:"; });
  EXPECT_EQ(offered, "/workspace-picker.html:true:");
  return picker;
}

std::string failure_shown(host::Window& picker) {
  const json shown = eventually(picker, R"(document.getElementById("sign-in-status").textContent)", [](const json& v) {
    return v.is_string() && v.get<std::string>().starts_with("Sign-in failed");
  });
  return shown.is_string() ? shown.get<std::string>() : shown.dump();
}

// The data of the queued diagnostics record named `event`.
json record_data(quibel::auth::AuthState& state, const std::string& event) {
  for (const auto& r : state.take_desktop_auth_debug_events()) {
    if (r["event"] == event) return r["data"];
  }
  return nullptr;
}

json failure_report(std::size_t skip) {
  return demo_client::report_where(service->reports, [](const json& r) { return r.value("signIn", "") == "failed"; },
                                   skip);
}

TEST(DemoSignIn, WithoutAWebBrowserThePickerSaysSoAndTheDiagnosticsAndTheLogTellWhy) {
  auto env = shell_env();
  auto picker = ready_picker();
  const std::size_t earlier = service->reports.reports().size();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(harness::evaluate(*picker, R"(document.getElementById("sign-in").click(), true)"), true);
  const std::string shown = failure_shown(*picker);
  const std::string log = ::testing::internal::GetCapturedStderr();

  const json data = record_data(*env.state, "browser-open-failed");
  ASSERT_TRUE(data.is_object()) << shown;
  const std::string reason = data.value("reason", "");
  EXPECT_FALSE(reason.empty());
  EXPECT_EQ(data.size(), 1u);
  const std::string error = "shell: no web browser could be opened to sign in (" + reason + ")";
  EXPECT_EQ(shown, "Sign-in failed: " + error);
  EXPECT_NE(log.find("browser sign-in failed: no web browser could be opened: " + reason), std::string::npos) << log;
  for (const char* secret : {"state=", "code_challenge=", "?desktop"}) {
    EXPECT_EQ(reason.find(secret), std::string::npos) << reason;
    EXPECT_EQ(log.find(secret), std::string::npos) << log;
  }
  EXPECT_EQ(failure_report(earlier), (json{{"page", "workspace-picker"}, {"signIn", "failed"}, {"error", error}}));
}

TEST(DemoSignIn, AKeychainThatRefusesTheTokensFailsTheSignInOnThePicker) {
  auto& keychain = session_keychain();
  keychain.fail("set access_token");
  auto env = shell_env();
  auto picker = ready_picker();
  const std::size_t earlier = service->reports.reports().size();

  // The user signs in in a browser, which opens the callback link.
  const auto params = env.state->record_pending();
  ASSERT_TRUE(params);
  httplib::Client browser("127.0.0.1", service->running->port());
  const std::string login = quibel::auth::browser_sign_in_entry_url(env.services->origins, *params);
  auto page = browser.Get(login.substr(service->origin().size()));
  ASSERT_TRUE(page && page->status == 302);
  const std::string link = page->get_header_value("Location");
  harness::run_on_main([&] { quibel::auth::dispatch_url(env, nullptr, quibel::auth::DeepLink(link)); });

  const std::string shown = failure_shown(*picker);
  const json data = record_data(*env.state, "exchange-keychain-refused");
  ASSERT_TRUE(data.is_object()) << shown;
  const std::string message = data.value("message", "");
  EXPECT_TRUE(message.starts_with("token store: keyring: ")) << message;
  EXPECT_EQ(shown, "Sign-in failed: exchange-keychain-refused (" + message + ")");
  EXPECT_EQ(failure_report(earlier),
            (json{{"page", "workspace-picker"}, {"signIn", "failed"}, {"error", "exchange-keychain-refused"}}));
  EXPECT_TRUE(keychain.items().empty());
}

// The sign-in stored the session after the window opened, and moved the window to the index page.
TEST(DemoSignIn, TheIndexPageShowsAndReportsTheSessionTheShellHoldsNow) {
  auto& keychain = session_keychain();
  auto env = shell_env();
  ready_picker();
  keychain.put("access_token", "at-0123456789");
  keychain.put("session_token", "rt-0123456789abcdef");
  keychain.put("workspace_slug", "acme");
  const std::size_t earlier = service->reports.reports().size();
  auto index = main_window_at(quibel::shell::kIndexUrl);

  const json session = {{"accessTokenLength", 13}, {"sessionTokenLength", 19}, {"workspaceSlug", "acme"}};
  const json report = demo_client::report_where(
      service->reports, [](const json& r) { return r.value("page", "") == "index" && r.contains("session"); }, earlier);
  EXPECT_EQ(report, (json{{"page", "index"}, {"session", session}}));
  const json shown = eventually(*index, R"(document.getElementById("session").textContent)",
                                [](const json& v) { return v != ""; });
  EXPECT_EQ(shown, "accessTokenLength13sessionTokenLength19workspaceSlug\"acme\"");
  EXPECT_EQ(service->reports.reports().dump().find("0123456789"), std::string::npos) << "a token reached the reports";
}

}  // namespace

int main(int argc, char** argv) {
  // No web browser: data and configuration folders that name no application and no default one,
  // with the system's settings schemas and MIME database, which GLib and WebKit need.
  char tmpl[] = "/tmp/quibel-no-browser.XXXXXX";
  const std::filesystem::path folder = ::mkdtemp(tmpl);
  for (const char* shared : {"glib-2.0", "mime"}) {
    std::error_code ec;
    std::filesystem::create_directory_symlink(std::filesystem::path("/usr/share") / shared, folder / shared, ec);
  }
  for (const char* var : {"XDG_DATA_HOME", "XDG_DATA_DIRS", "XDG_CONFIG_HOME", "XDG_CONFIG_DIRS"})
    ::setenv(var, folder.c_str(), 1);
  int code = 0;
  {
    DevService dev;
    service = &dev;
    host::AppDefinition definition;
    definition.identifier = "ai.quibel.desktop.demosignintest" + std::to_string(::getpid());
    code = harness::run(argc, argv, std::move(definition));
  }
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  return code;
}
