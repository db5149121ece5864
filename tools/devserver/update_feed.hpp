// The shell-update feed of the loopback dev service, which a development build reads instead of the
// product's release feed: it always answers that there is no update (docs/update-feed.md).
//
//   GET /desktop/latest.json   {"version": "0.0.0", ...}: no shell is older than that release
#pragma once

#include <atomic>

namespace httplib {
class Server;
}

namespace quibel::devserver {

inline constexpr const char* kUpdateFeedPath = "/desktop/latest.json";

class UpdateFeed {
 public:
  void install(httplib::Server& server);
  // Feed requests answered so far.
  int checks() const { return checks_; }

 private:
  std::atomic<int> checks_{0};
};

}  // namespace quibel::devserver
