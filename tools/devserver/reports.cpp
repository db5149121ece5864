/*
 * Serves the report path: a post is parsed as JSON and appended to a bounded queue under a mutex,
 * and a get returns a copy of the queue as one array. Every answer, preflight included, carries
 * the page origin's CORS header so those pages can read it.
 */
#include "reports.hpp"

#include <httplib.h>

namespace quibel::devserver {
namespace {

constexpr std::size_t kMaxReportBytes = 64 * 1024;
constexpr const char* kPageOrigin = "app://localhost";

void allow_pages(httplib::Response& res) {
  res.set_header("Access-Control-Allow-Origin", kPageOrigin);
  res.set_header("Vary", "Origin");
}

}  // namespace

std::string origin_script(int port, bool auto_sign_in) {
  std::string script = "window.__QUIBEL_DEVSERVER_ORIGIN__ = \"http://127.0.0.1:" + std::to_string(port) + "\";\n";
  if (auto_sign_in) script += "window.__QUIBEL_DEVSERVER_AUTO_SIGN_IN__ = true;\n";
  return script;
}

void ReportLog::add(nlohmann::json report) {
  std::lock_guard lock(mutex_);
  // Trims after pushing, so with keep_ 100 the 101st report evicts the oldest; a keep_ of 0 keeps
  // nothing.
  reports_.push_back(std::move(report));
  while (reports_.size() > keep_) reports_.pop_front();
}

nlohmann::json ReportLog::reports() const {
  std::lock_guard lock(mutex_);
  // Copies under the lock, so a reader gets a consistent snapshot while posts go on.
  auto all = nlohmann::json::array();
  for (const auto& r : reports_) all.push_back(r);
  return all;
}

void ReportLog::install(httplib::Server& server) {
  server.Options(kReportsPath, [](const httplib::Request&, httplib::Response& res) {
    allow_pages(res);
    res.set_header("Access-Control-Allow-Methods", "GET, POST");
    res.set_header("Access-Control-Allow-Headers", "Content-Type");
    res.status = 204;
  });
  server.Post(kReportsPath, [this](const httplib::Request& req, httplib::Response& res) {
    allow_pages(res);
    if (req.body.size() > kMaxReportBytes) {
      res.status = 413;
      res.set_content("report too large", "text/plain");
      return;
    }
    // Parsing without exceptions gives a discarded value on bad input, answered with 400 instead
    // of a thrown error.
    auto report = nlohmann::json::parse(req.body, nullptr, false);
    if (report.is_discarded()) {
      res.status = 400;
      res.set_content("a report is one JSON value", "text/plain");
      return;
    }
    add(std::move(report));
    res.status = 204;
  });
  server.Get(kReportsPath, [this](const httplib::Request&, httplib::Response& res) {
    allow_pages(res);
    res.set_content(reports().dump(), "application/json");
  });
}

}  // namespace quibel::devserver
