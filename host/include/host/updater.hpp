// The updater: the platform service that finds a newer release of the shell's executable in the
// release feed, downloads and checks it, and puts it in place of the installed file. The feed, the
// signatures and the install are described in docs/update-feed.md.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "host/json.hpp"
#include "support/result.hpp"

namespace host::update {

// A release the feed offers that is newer than the running shell. Its signature is from the
// trusted key and its trusted comment names `version`; the executable itself is checked on download.
struct Release {
  std::string current_version;  // of the running shell
  std::string version;
  std::string url;              // of the executable
  std::uint64_t size = 0;       // of the executable, in bytes
  std::string signature;        // the minisign signature file, as text
};

// No feed may declare a larger executable; the download is refused past it.
inline constexpr std::uint64_t kMaxReleaseSize = std::uint64_t{256} << 20;

// Thread: any; calls may run at the same time.
class Updater {
 public:
  virtual ~Updater() = default;
  // Reads the feed. No value: it offers nothing newer than the running shell.
  virtual quibel::Result<std::optional<Release>, std::string> check() = 0;
  // The release's executable, once its size and signature check.
  virtual quibel::Result<std::string, std::string> download(const Release& release) = 0;
  // Checks `bytes` again and puts them in place of the installed executable: a temporary file in
  // its folder, fsynced, mode 0755, renamed over it. Blocking: run it on the blocking pool.
  virtual quibel::Result<void, std::string> install(const Release& release, std::string_view bytes) = 0;
};

struct Settings {
  std::vector<std::string> endpoints;  // feed URLs, asked in order until one answers
  std::string pubkey;                  // Base64 of a minisign public-key file
  std::string current_version;         // semantic version of the running shell
  std::filesystem::path executable;    // the installed file a release replaces
  std::stop_token stop;                // requested when the application exits: transfers give up
  bool allow_loopback_http = false;    // plain http to a loopback address too (development, tests)
};

// Fails with a text when the settings cannot work (no endpoint, a key that does not read, ...).
quibel::Result<std::shared_ptr<Updater>, std::string> make_updater(Settings settings);

// The updater of this process: the "updater" plugin's settings {"endpoints": [URL, ...], "pubkey":
// TEXT, "allowLoopbackHttp": BOOLEAN (optional, false)}, the shell's version, and the running
// executable as the file to replace.
quibel::Result<std::shared_ptr<Updater>, std::string> updater_from_plugin(const host::Json& settings,
                                                                          const std::string& version,
                                                                          std::stop_token stop);

// The installed file of the running executable; fails once it was replaced or removed.
quibel::Result<std::filesystem::path, std::string> running_executable();

}  // namespace host::update
