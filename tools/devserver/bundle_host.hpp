// The bundle-host routes of the loopback dev service: a manifest and its files from a folder, with
// faults that tests can switch on per file. Other origins (API, web) install their own routes on
// the same server.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include "bundle/download.hpp"
#include "support/result.hpp"

namespace httplib {
class Server;
}

namespace quibel::devserver {

struct Fault {
  enum class Kind { None, Status, Stall, WrongBytes, Redirect, Slow };
  Kind kind = Kind::None;
  int status = 0;        // Status
  std::string location;  // Redirect
  int milliseconds = 0;  // Slow: the file's bytes arrive in pieces spread over this time
};

// "404", "204", "stall", "wrong", "redirect:URL" or "slow:MILLISECONDS".
Result<Fault, std::string> parse_fault(std::string_view text);

// The manifest of every file under `dir` (sorted by path), named `version`, as JSON.
Result<std::string, std::string> generate_manifest(const std::filesystem::path& dir, const std::string& version);

// Threads of the dev service: a connection holds one for as long as it is open, idle ones kept alive
// included, so there are well more than a shell opens at once (its transfers and its manifest, a
// few shells side by side). With no thread free a new connection would wait for an idle one to time
// out.
inline constexpr std::size_t kServerThreads = 8 * bundle::kParallelTransfers;

// Sets `server` up for many small requests (no Nagle delay, many requests per connection, `threads`
// connections served at once) and binds it to 127.0.0.1:`port` (0: any free port) with a full
// listen backlog. Gives the port, or -1.
int bind_loopback(httplib::Server& server, int port, std::size_t threads = kServerThreads);

class BundleHost {
 public:
  using Files = std::map<std::string, std::string, std::less<>>;

  // Serves `<mount>bundle.json` and `<mount><path>` for the files of `dir` and the `generated`
  // ones (path to bytes, taking the place of a file of the same path). The folder's own
  // "bundle.json" is the manifest when present; otherwise one is generated for `version`.
  BundleHost(std::filesystem::path dir, std::string mount, std::string version, Files generated = {});
  ~BundleHost();

  // Reads the folder again (after a test changed it).
  Result<void, std::string> reload(const std::string& version);
  void install(httplib::Server& server);
  // `path` is the manifest path of a file, or "bundle.json".
  void set_fault(const std::string& path, Fault fault);
  void clear_faults();
  // Lets stalled answers finish; called before the server stops.
  void release_stalls();
  // Answers a stall holds back right now: the requests it received and has not answered.
  std::size_t stalled() const;

  std::string manifest_url(int port) const;

 private:
  std::filesystem::path dir_;
  std::string mount_;
  const Files generated_;
  mutable std::mutex mutex_;
  std::condition_variable released_;
  bool releasing_ = false;
  std::size_t stalled_ = 0;
  std::string manifest_;
  Files files_;
  std::map<std::string, Fault, std::less<>> faults_;
};

}  // namespace quibel::devserver
