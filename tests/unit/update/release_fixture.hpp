// Signed shell releases for the updater's tests: throwaway minisign keys made with the minisign
// tool, releases signed with it, and a loopback server for the feed and the executable.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "bundle_host.hpp"
#include "host/json.hpp"
#include "server_thread.hpp"
#include "unit/support/temp_dir.hpp"

extern char** environ;

namespace update_test {

namespace fs = std::filesystem;
using quibel::testing::read_bytes;
using quibel::testing::write_bytes;

// Runs `argv` (no shell) with standard input from /dev/null; gives its exit status, or -1.
inline int run_program(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

inline std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();  // the terminating NUL
  return out;
}

// A minisign key pair made for one test, without a password.
class SigningKey {
 public:
  SigningKey(const fs::path& dir, const std::string& name) : pub_(dir / (name + ".pub")), key_(dir / (name + ".key")) {
    fs::create_directories(dir);
    EXPECT_EQ(run_program({"minisign", "-G", "-W", "-p", pub_.string(), "-s", key_.string()}), 0) << "minisign -G";
  }

  // The packaged form of the public key: Base64 of its file.
  std::string pubkey() const { return base64(read_bytes(pub_)); }

  // The signature file's text for `file`, made by minisign ("ED" form, or legacy "Ed").
  std::string sign(const fs::path& file, const std::string& trusted_comment, bool legacy = false) const {
    const fs::path sig = file.string() + ".minisig";
    std::vector<std::string> argv{"minisign", "-S", "-s", key_.string(), "-m", file.string(), "-x", sig.string(),
                                  "-t", trusted_comment};
    if (legacy) argv.insert(argv.begin() + 2, "-l");
    EXPECT_EQ(run_program(argv), 0) << "minisign -S";
    return read_bytes(sig);
  }

 private:
  fs::path pub_, key_;
};

// The feed and the files it names, on 127.0.0.1, served by a thread of its own.
class ReleaseHost {
 public:
  ReleaseHost() {
    server_.Get(R"(/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
      std::unique_lock lock(mutex_);
      released_.wait(lock, [&] { return releasing_ || stalled_.count(req.path) == 0; });
      auto it = files_.find(req.path);
      if (it == files_.end()) {
        res.status = 404;
        return;
      }
      res.set_content(it->second, "application/octet-stream");
    });
    serving_.emplace(server_);
  }
  ~ReleaseHost() {
    {
      std::lock_guard lock(mutex_);
      releasing_ = true;
    }
    released_.notify_all();
    serving_.reset();
  }
  ReleaseHost(const ReleaseHost&) = delete;
  ReleaseHost& operator=(const ReleaseHost&) = delete;

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(serving_->port()) + path;
  }
  void put(const std::string& path, std::string bytes) {
    std::lock_guard lock(mutex_);
    files_[path] = std::move(bytes);
  }
  void remove(const std::string& path) {
    std::lock_guard lock(mutex_);
    files_.erase(path);
  }
  // Requests for `path` get no answer until the host stops.
  void stall(const std::string& path) {
    std::lock_guard lock(mutex_);
    stalled_.insert(path);
  }

 private:
  httplib::Server server_;
  std::mutex mutex_;
  std::map<std::string, std::string> files_;
  std::set<std::string> stalled_;
  std::condition_variable released_;
  bool releasing_ = false;
  std::optional<quibel::devserver::ServerThread> serving_;
};

// The feed record of a release.
inline std::string feed(const std::string& version, const std::string& url, std::uint64_t size,
                        const std::string& signature) {
  return host::Json{{"version", version}, {"url", url}, {"size", size}, {"signature", signature}}.dump();
}

}  // namespace update_test
