#include "main/handlers.hpp"
#include "window/front.hpp"

#include "auth/deep_link.hpp"
#include "host/log.hpp"
#include "log_target.hpp"

namespace quibel::shell {

std::vector<std::string> deep_link_args(const std::vector<std::string>& args) {
  std::vector<std::string> links;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i].size() > 8 && args[i].starts_with("quibel://")) links.push_back(args[i]);
  }
  return links;
}

void on_second_instance(host::App& app, const std::vector<std::string>& args) {
  for (auto& text : deep_link_args(args)) {
    const auth::DeepLink link(std::move(text));
    // Link queries can carry sign-in codes: never logged.
    QLOG_DEBUG(main_log::kTarget, "second launch link: {}", auth::scrub_query(link));
    auth::dispatch_url(app, link);
  }
  // Raised even when the launch carried no links.
  window::bring_main_to_front(app);
}

void on_run_event(host::App& app, host::RunEvent event) {
  if (event == host::RunEvent::Reopen) window::bring_main_to_front(app);
}

host::SchemeResponse bundle_not_ready() {
  host::SchemeResponse r;
  // 503 marks the bundle as temporarily unavailable rather than missing.
  r.status = 503;
  r.body = std::string("bundle not ready");
  return r;
}

}  // namespace quibel::shell
