// The shell-update check of the updater the executable assembles, against the loopback dev service
// on the origin QUIBEL_DEV_ORIGIN names: a development build asks the dev service and finds no
// update; a release build asks the product's https feed alone.
#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>

#include "host/log.hpp"
#include "host/testing/fake_app.hpp"
#include "host/updater.hpp"
#include "main/assembly.hpp"
#include "packaged/config.hpp"
#include "server_thread.hpp"
#include "update/shell_update.hpp"
#include "update_feed.hpp"

namespace {

host::Json updater_plugin_settings() {
  for (const auto& p : quibel::shell::plugins()) {
    if (p.name == "updater") return p.settings;
  }
  return nullptr;
}

TEST(DevUpdateFeed, ADevelopmentBuildAsksTheDevServiceAndFindsNoUpdate) {
  quibel::devserver::UpdateFeed feed;
  httplib::Server server;
  feed.install(server);
  quibel::devserver::ServerThread running(server);
  const std::string origin = "http://127.0.0.1:" + std::to_string(running.port());
  // Read once, at the first look; nothing in this process looked before.
  ::setenv("QUIBEL_DEV_ORIGIN", origin.c_str(), 1);

  const auto& cfg = quibel::packaged::config();
  const host::Json settings = updater_plugin_settings();
  if (!cfg.dev_build) {
    EXPECT_EQ(settings, (host::Json{{"endpoints", {std::string(cfg.updater.endpoints[0])}},
                                    {"pubkey", std::string(cfg.updater.pubkey)}}));
    EXPECT_TRUE(std::string(cfg.updater.endpoints[0]).starts_with("https://"));
    return;
  }
  EXPECT_EQ(settings["endpoints"], host::Json::array({origin + quibel::devserver::kUpdateFeedPath}));

  auto updater = host::update::updater_from_plugin(settings, std::string(cfg.identity.version), {});
  ASSERT_TRUE(updater) << updater.error();
  host::testing::FakeApp app;
  auto staged = std::make_shared<quibel::update::StagedUpdateState>();
  app.manage(staged);
  app.set_updater(*updater);
  host::log::set_filter("quibel_desktop=debug");
  ::testing::internal::CaptureStderr();
  quibel::update::check_for_shell_update(app);
  const std::string log = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(feed.checks(), 1);
  EXPECT_NE(log.find("no shell update available"), std::string::npos) << log;
  EXPECT_EQ(log.find("failed"), std::string::npos) << log;
  EXPECT_EQ(staged->staged(), nullptr);
  for (const auto& call : app.calls()) EXPECT_FALSE(call.starts_with("emit shell:update-available")) << call;
}

}  // namespace
