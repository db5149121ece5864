/*
 * Runs a GoogleTest suite inside the GTK host. run() routes the "app" and "other" schemes to
 * test-set pages and sends commands to handle(). Its setup records the app, holds the
 * GApplication, and starts the tests on a detached thread whose result becomes the exit code. The
 * test thread and the main thread share every map and handler below under the one mutex. evaluate
 * and run_on_main block on a promise for at most the suite's deadline and throw if it passes.
 */
#include "gtk_harness.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <condition_variable>
#include <thread>

#include "host/gtk/run.hpp"

namespace harness {
namespace {

std::mutex mutex;
std::condition_variable reported;
std::map<std::pair<std::string, std::string>, std::string> pages;
std::map<std::string, std::vector<host::Json>> reports;
std::function<bool(host::App&, host::Call&)> commands;
std::function<host::SchemeResponse(const host::SchemeRequest&)> app_fallback;
host::App* running_app = nullptr;

// Pages are keyed by scheme and path. A miss on "app" goes to the fallback if one is set; a miss
// otherwise gets a 404.
host::SchemeResponse page(const std::string& scheme, const host::SchemeRequest& request) {
  std::unique_lock lock(mutex);
  host::SchemeResponse r;
  auto it = pages.find({scheme, request.path});
  if (it == pages.end() && scheme == "app" && app_fallback) {
    // The fallback is copied and called after unlocking, so a fallback that itself calls set_page
    // does not deadlock on the non-recursive mutex.
    auto fallback = app_fallback;
    lock.unlock();
    return fallback(request);
  }
  if (it == pages.end()) {
    r.status = 404;
    r.body = std::string("no such page");
    return r;
  }
  r.content_type = "text/html";
  r.body = it->second;
  return r;
}

bool handle(host::App& app, host::Call& call) {
  if (call.command == "report") {
    {
      std::lock_guard lock(mutex);
      // A missing name files under "", and a missing value under a default Json.
      reports[call.args.value("name", "")].push_back(call.args.value("value", host::Json()));
    }
    // Waiters are notified after the lock is released, and the call is resolved whichever handler
    // is set.
    reported.notify_all();
    call.responder->resolve(nullptr);
    return true;
  }
  std::function<bool(host::App&, host::Call&)> h;
  {
    std::lock_guard lock(mutex);
    // The handler is copied out so it runs unlocked. With none set the call is left unhandled
    // (false).
    h = commands;
  }
  return h && h(app, call);
}

}  // namespace

void set_page(const std::string& scheme, const std::string& path, std::string html) {
  std::lock_guard lock(mutex);
  pages[{scheme, path}] = std::move(html);
}

void set_app_fallback(std::function<host::SchemeResponse(const host::SchemeRequest&)> handler) {
  std::lock_guard lock(mutex);
  app_fallback = std::move(handler);
}

void set_commands(std::function<bool(host::App&, host::Call&)> handler) {
  std::lock_guard lock(mutex);
  commands = std::move(handler);
}

nlohmann::json wait_report(const std::string& name, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex);
  // The predicate is checked under the lock. reports[name] creates an empty queue for an unseen
  // name.
  bool got = reported.wait_for(lock, limit, [&] { return !reports[name].empty(); });
  if (!got) throw std::runtime_error("no report named " + name);
  // Reports of one name come back first in, first out.
  auto v = reports[name].front();
  reports[name].erase(reports[name].begin());
  return v;
}

nlohmann::json evaluate(host::Window& window, const std::string& script) {
  auto p = std::make_shared<std::promise<quibel::Result<host::Json, std::string>>>();
  auto f = p->get_future();
  window.evaluate_script(script, [p](quibel::Result<host::Json, std::string> r) { p->set_value(std::move(r)); });
  if (f.wait_for(quibel::test::deadline()) != std::future_status::ready) throw std::runtime_error("no script result");
  auto r = f.get();
  if (!r) return nlohmann::json{{"error", r.error()}};
  return nlohmann::json(*r);
}

// Valid only once setup has stored the app.
host::App& app() { return *running_app; }

void run_on_main(std::function<void()> fn) {
  auto done = std::make_shared<std::promise<void>>();
  auto ran = done->get_future();
  // The same promise both signals that fn ran and carries nothing else.
  app().post_to_main([fn = std::move(fn), done] {
    fn();
    done->set_value();
  });
  if (ran.wait_for(quibel::test::deadline()) != std::future_status::ready) throw std::runtime_error("main thread stuck");
  ran.get();
}

bool on_main_eventually(const std::function<bool()>& fn) {
  return quibel::test::eventually([&fn] {
    bool held = false;
    run_on_main([&] { held = fn(); });
    return held;
  });
}

void request_close(const std::string& title) {
  bool found = false;
  run_on_main([&] {
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l != nullptr; l = l->next) {
      const char* t = gtk_window_get_title(GTK_WINDOW(l->data));
      // Only the first window whose title matches is closed.
      if (t != nullptr && title == t && !found) {
        found = true;
        gtk_window_close(GTK_WINDOW(l->data));
      }
    }
    g_list_free(all);
  });
  // found is written on the main thread and read only after run_on_main has waited for it.
  if (!found) throw std::runtime_error("no window titled " + title);
}

int run(int argc, char** argv, host::AppDefinition definition) {
  ::testing::InitGoogleTest(&argc, argv);
  definition.schemes["app"] = [](host::App&, const host::SchemeRequest& r) { return page("app", r); };
  definition.schemes["other"] = [](host::App&, const host::SchemeRequest& r) { return page("other", r); };
  definition.commands = handle;
  definition.setup = [](host::App& a) -> quibel::Result<void, std::string> {
    running_app = &a;
    // The tests open and close their windows: the process lives until they have run.
    g_application_hold(g_application_get_default());
    std::thread([&a] {
      int code = RUN_ALL_TESTS();
      a.exit(code);
    }).detach();
    return {};
  };
  // Only the program name is passed on, so the host sees none of the test arguments.
  char* only_program[] = {argv[0], nullptr};
  return host::run(std::move(definition), 1, only_program);
}

}  // namespace harness
