// The report endpoint of the loopback dev service: test pages post what they observe, tests read
// the last reports back.
//
//   POST /__devserver/reports   a JSON value of at most 64 KiB; answers 204 (400 when not JSON)
//   GET  /__devserver/reports   the kept reports, oldest first, as a JSON array
//
// Pages of app://localhost may call both (Access-Control-Allow-Origin, and preflight answers).
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

namespace httplib {
class Server;
}

namespace quibel::devserver {

inline constexpr const char* kReportsPath = "/__devserver/reports";

// A bundle script that tells the pages where this service listens, as
// window.__QUIBEL_DEVSERVER_ORIGIN__ ("http://127.0.0.1:PORT"). With `auto_sign_in` it also sets
// window.__QUIBEL_DEVSERVER_AUTO_SIGN_IN__, and the demo's workspace picker starts a browser sign-in
// by itself, as a user pressing its button would.
std::string origin_script(int port, bool auto_sign_in = false);

class ReportLog {
 public:
  explicit ReportLog(std::size_t keep = 100) : keep_(keep) {}

  void install(httplib::Server& server);
  // The kept reports, oldest first.
  nlohmann::json reports() const;

 private:
  void add(nlohmann::json report);

  const std::size_t keep_;
  mutable std::mutex mutex_;
  std::deque<nlohmann::json> reports_;
};

}  // namespace quibel::devserver
