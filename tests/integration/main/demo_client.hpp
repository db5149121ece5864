// The demo client of the dev service in a real webview: its files as the app scheme serves a
// bundle, and the reports its pages post to the dev service.
#pragma once

#include <chrono>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include "deadline.hpp"
#include "host/scheme.hpp"
#include "reports.hpp"

namespace demo_client {

// The demo client's files, with the dev service's origin script naming `report_port`.
inline host::SchemeResponse demo_file(const std::string& path, int report_port) {
  host::SchemeResponse r;
  if (path == "/devserver.js") {
    r.content_type = "application/javascript; charset=utf-8";
    r.body = quibel::devserver::origin_script(report_port);
    return r;
  }
  std::ifstream in(std::string(QUIBEL_DEMO_DIR) + path, std::ios::binary);
  if (path.find("..") != std::string::npos || !in) {
    r.status = 404;
    r.body = std::string("not found");
    return r;
  }
  r.content_type = path.ends_with(".js")    ? "application/javascript; charset=utf-8"
                   : path.ends_with(".css") ? "text/css; charset=utf-8"
                                            : "text/html; charset=utf-8";
  r.body = std::string(std::istreambuf_iterator<char>(in), {});
  return r;
}

// Waits for the first report that `wanted` picks, among those after the first `skip`.
inline nlohmann::json report_where(const quibel::devserver::ReportLog& log,
                                   const std::function<bool(const nlohmann::json&)>& wanted, std::size_t skip = 0) {
  const auto end = std::chrono::steady_clock::now() + quibel::test::deadline(std::chrono::seconds(20));
  do {
    const auto all = log.reports();
    for (std::size_t i = skip; i < all.size(); ++i) {
      if (wanted(all[i])) return all[i];
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (std::chrono::steady_clock::now() < end);
  throw std::runtime_error("no such report among " + log.reports().dump());
}

// Waits for the first report of `page`.
inline nlohmann::json report_of(const quibel::devserver::ReportLog& log, const std::string& page) {
  return report_where(log, [&page](const nlohmann::json& r) { return r.value("page", "") == page; });
}

}  // namespace demo_client
