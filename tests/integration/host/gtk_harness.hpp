// Runs a GoogleTest suite inside a real GTK application: the tests run on a thread of their own and
// talk to the application through the host interface, as the shell's code does.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>

#include "deadline.hpp"
#include "host/app.hpp"

namespace harness {

// Pages served on the app scheme (app://localhost/<path>) and on a foreign scheme
// (other://localhost/<path>), set by the tests.
void set_page(const std::string& scheme, const std::string& path, std::string html);

// Answers app:// requests for which no page was set (for example with the shell's own handler).
void set_app_fallback(std::function<host::SchemeResponse(const host::SchemeRequest&)> handler);

// Command handler of the running test; "report" calls are kept for `wait_report`.
void set_commands(std::function<bool(host::App&, host::Call&)> handler);

// Waits for the page's next invoke("report", {name: ..., value: ...}) with that name, for at most
// `limit` (a deadline). Key order is the engine's own on this road, so reports compare without it.
nlohmann::json wait_report(const std::string& name, std::chrono::milliseconds limit = quibel::test::deadline());

// Evaluates `script` in the window's top document: its JSON value, or {"error": text}.
nlohmann::json evaluate(host::Window& window, const std::string& script);

host::App& app();

// Runs `fn` on the main thread and waits until it has run; everything posted before it has run too.
void run_on_main(std::function<void()> fn);

// Polls `fn` on the main thread every 20 ms until it holds, for up to the suite's deadline; whether
// it did.
bool on_main_eventually(const std::function<bool()>& fn);

// Asks the window titled `title` to close, as the close button of its frame does.
void request_close(const std::string& title);

int run(int argc, char** argv, host::AppDefinition definition);

}  // namespace harness
