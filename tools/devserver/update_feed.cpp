#include "update_feed.hpp"

#include <httplib.h>

#include <string>

#include <nlohmann/json.hpp>

namespace quibel::devserver {

void UpdateFeed::install(httplib::Server& server) {
  server.Get(kUpdateFeedPath, [this](const httplib::Request& req, httplib::Response& res) {
    ++checks_;
    // The feed's form with a version that is never newer than the running shell: the updater stops
    // there, so the other keys only have to be present; nothing is ever downloaded.
    const nlohmann::json feed{{"version", "0.0.0"},
                              {"url", "http://127.0.0.1:" + std::to_string(req.local_port) + "/desktop/no-release"},
                              {"size", 0},
                              {"signature", "untrusted comment: the dev service publishes no release\n"}};
    res.set_content(feed.dump(), "application/json");
  });
}

}  // namespace quibel::devserver
