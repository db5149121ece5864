#include "main/handlers.hpp"

#include "host/log.hpp"

namespace quibel::shell {

std::vector<std::string> deep_link_args(const std::vector<std::string>& args) {
  std::vector<std::string> links;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i].size() > 8 && args[i].starts_with("quibel://")) links.push_back(args[i]);
  }
  return links;
}

void bring_main_to_front(host::App& app) {
  auto main = app.window("main");
  if (!main) return;
  (void)main->show();
  (void)main->unminimize();
  (void)main->focus();
}

void on_second_instance(host::App& app, const std::vector<std::string>& args) {
  // Link queries can carry sign-in codes: only the part before them is ever logged.
  for (const auto& link : deep_link_args(args)) {
    QLOG_DEBUG("quibel_desktop", "second launch link: {}", link.substr(0, link.find_first_of("?#")));
  }
  bring_main_to_front(app);
}

void on_run_event(host::App& app, host::RunEvent event) {
  if (event == host::RunEvent::Reopen) bring_main_to_front(app);
}

host::SchemeResponse bundle_not_ready() {
  host::SchemeResponse r;
  r.status = 503;
  r.body = std::string("bundle not ready");
  return r;
}

}  // namespace quibel::shell
