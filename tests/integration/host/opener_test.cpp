// The default-application opener against a handler registered in a temporary XDG folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "host/opener.hpp"
#include "unit/support/temp_dir.hpp"

namespace {

TEST(Opener, StartsTheSchemesHandlerWithTheWholeUriAsOneArgument) {
  quibel::testing::TempDir tmp;
  const auto data = tmp.path() / "data", config = tmp.path() / "config", out = tmp.path() / "opened";
  std::filesystem::create_directories(data / "applications");
  std::filesystem::create_directories(config);
  const auto handler = tmp.path() / "handler.sh";
  std::ofstream(handler) << "#!/bin/sh\nprintf '%s|%s' \"$#\" \"$1\" > " << out.string() << ".part && mv "
                         << out.string() << ".part " << out.string() << "\n";
  ::chmod(handler.c_str(), 0700);
  std::ofstream(data / "applications" / "quibel-test-browser.desktop")
      << "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" << handler.string()
      << " %u\nMimeType=x-scheme-handler/quibeltest;\n";
  std::ofstream(config / "mimeapps.list") << "[Default Applications]\nx-scheme-handler/quibeltest=quibel-test-browser.desktop\n";
  // Read by GIO once, at its first look-up: this test is the only one of its process.
  ::setenv("XDG_DATA_HOME", data.c_str(), 1);
  ::setenv("XDG_DATA_DIRS", data.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);

  const std::string uri = "quibeltest://host/login?state=a b&x=$(touch /tmp/no)";
  ASSERT_TRUE(host::open_uri(uri));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!std::filesystem::exists(out) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::ifstream in(out);
  const std::string got((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(got, "1|" + uri);

  auto none = host::open_uri("quibel-no-handler://x");
  ASSERT_FALSE(none);
  EXPECT_FALSE(none.error().empty());
}

}  // namespace
