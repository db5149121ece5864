/*
 * Implements Updater on top of a JSON release feed, minisign signatures and an atomic rewrite of
 * the running executable. check tries each endpoint until one feed reads, then offers that release
 * only if it is newer than the shell and its signature and trusted comment verify. download
 * fetches the declared number of bytes and verifies them. install verifies again, claims the
 * target in the process-wide Installs table, writes the file and then releases the claim.
 * updater_from_plugin reads the settings from JSON, finds the executable and hands over to
 * make_updater, which validates everything.
 */
#include "host/updater.hpp"

#include <fmt/format.h>

#include <chrono>
#include <map>
#include <mutex>
#include <system_error>

#include "feed.hpp"
#include "host/http.hpp"
#include "minisign.hpp"
#include "semver.hpp"
#include "support/atomic_file.hpp"

namespace host::update {
namespace {

using namespace std::chrono_literals;
using quibel::err;
using quibel::Result;

// This is the response-size limit passed to fetch for a feed body.
constexpr std::uint64_t kMaxFeedSize = 64 * 1024;

struct Limits {
  std::chrono::milliseconds timeout;
  std::chrono::milliseconds connect_timeout;
};
constexpr Limits kFeedLimits{30s, 10s};
constexpr Limits kDownloadLimits{600s, 10s};

// Installs into one executable file, from every updater of the process (the shell's own install
// and the pages'): one at a time, and never a release older than one already put there, so that the
// file holds the newest release installed whatever order the calls come in.
class Installs {
 public:
  // Claims the file for installing `version`, or says why not.
  Result<void, std::string> begin(const std::filesystem::path& target, const Version& version,
                                  const std::string& text) {
    std::lock_guard lock(mutex_);
    // operator[] creates an entry the first time a path is seen, so a file never installed starts
    // out not busy and with no recorded release.
    auto& file = files_[target];
    if (file.busy) return err(std::string("a shell update is already being installed"));
    // An equal version passes, so reinstalling the same release is allowed. For example, with
    // 1.4.0 recorded, 1.3.9 is refused and 1.4.0 goes ahead.
    if (file.installed && compare_versions(version, file.installed->version) < 0) {
      return err(fmt::format("release {} is older than release {}, which is already installed", text,
                             file.installed->text));
    }
    file.busy = true;
    return {};
  }
  void end(const std::filesystem::path& target, const Version& version, const std::string& text, bool installed) {
    std::lock_guard lock(mutex_);
    auto& file = files_[target];
    file.busy = false;
    // Only a successful write records the version. A failed write frees the file without raising
    // the minimum.
    if (installed) file.installed = Installed{version, text};
  }

 private:
  struct Installed {
    Version version;
    std::string text;
  };
  struct File {
    bool busy = false;
    std::optional<Installed> installed;
  };
  std::mutex mutex_;  // held only for the bookkeeping, never across an install
  std::map<std::filesystem::path, File> files_;
};

Installs& installs() {
  static auto* all = new Installs();  // never destroyed: an install may still end while the process exits
  return *all;
}

class FeedUpdater final : public Updater {
 public:
  FeedUpdater(Settings settings, minisign::PublicKey key, Version current)
      : settings_(std::move(settings)), key_(key), current_(std::move(current)) {}

  Result<std::optional<Release>, std::string> check() override {
    std::string last_failure;
    // Endpoints are tried in order, and the first feed that reads decides the result, even if its
    // offer is an error. Only when every endpoint fails is the last failure returned. make_updater
    // refuses an empty list, so that error is never empty.
    for (const auto& endpoint : settings_.endpoints) {
      auto record = read_feed(endpoint);
      if (record) return offer(std::move(*record));
      last_failure = std::move(record).error();
    }
    return err(std::move(last_failure));
  }

  Result<std::string, std::string> download(const Release& release) override {
    auto client = make_client(kDownloadLimits);
    if (!client) return err(std::move(client).error());
    // The declared size is passed as the body limit, and the running() predicate lets the transfer
    // stop when the application stops.
    auto response = client->fetch({"GET", release.url, {}, {}}, release.size, running());
    if (!response) return err(failure(std::move(response).error()));
    if (response->status != 200) return err(fmt::format("{} answered HTTP {}", release.url, response->status));
    // The body is compared with the declared size and signature before it is handed back.
    if (auto ok = verified(release, response->body); !ok) return err(std::move(ok).error());
    return std::move(response->body);
  }

  Result<void, std::string> install(const Release& release, std::string_view bytes) override {
    // install does not depend on download having run: the given bytes are checked against the
    // release here as well.
    if (auto ok = verified(release, bytes); !ok) return ok;
    const auto version = parse_version(release.version);
    if (!version) return err(fmt::format("release \"{}\" is not a semantic version", release.version));
    const auto& target = settings_.executable;
    // The claim is taken before writing, and end is called after the write whatever its result, so
    // a failed write does not leave the file busy.
    if (auto claimed = installs().begin(target, *version, release.version); !claimed) return claimed;
    auto written = quibel::support::write_file_atomic(target, bytes, 0755);
    installs().end(target, *version, release.version, static_cast<bool>(written));
    if (written) return {};
    const std::error_code ec = written.error();
    // These three errors are reported as an unwritable folder. Any other error is reported as a
    // failure to replace the file.
    if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted ||
        ec == std::errc::read_only_file_system) {
      return err(fmt::format("the folder {} of the installed executable is not writable ({})",
                             target.parent_path().string(), ec.message()));
    }
    return err(fmt::format("cannot replace {}: {}", target.string(), ec.message()));
  }

 private:
  Result<http::Client, std::string> make_client(Limits limits) const {
    // For example, the executable /opt/app/shell at version 1.2.0 gives the agent "shell/1.2.0".
    const std::string agent = settings_.executable.filename().string() + "/" + settings_.current_version;
    http::ClientOptions options{limits.timeout, limits.connect_timeout, agent, 1, 1};
    // Plain http is allowed only when allow_loopback_http is set.
    options.https_only = !settings_.allow_loopback_http;
    auto client = http::Client::create(options);
    if (!client) return err(std::move(client).error().message);
    return std::move(*client);
  }

  // Transfers go on while the application runs.
  std::function<bool()> running() const {
    // The lambda holds its own copy of the stop token, so it keeps working independently of this
    // call.
    return [stop = settings_.stop] { return !stop.stop_requested(); };
  }
  std::string failure(http::Error e) const {
    // A transfer that fails after a stop request is reported as the application exiting, not as
    // the network error.
    return settings_.stop.stop_requested() ? "the application is exiting" : std::move(e.message);
  }

  Result<FeedRecord, std::string> read_feed(const std::string& url) const {
    auto client = make_client(kFeedLimits);
    if (!client) return err(std::move(client).error());
    auto response = client->fetch({"GET", url, {}, {}}, kMaxFeedSize, running());
    if (!response) return err(fmt::format("{}: {}", url, failure(std::move(response).error())));
    if (response->status != 200) return err(fmt::format("{} answered HTTP {}", url, response->status));
    auto record = parse_feed(response->body);
    if (!record) return err(fmt::format("{}: {}", url, record.error()));
    return record;
  }

  Result<std::optional<Release>, std::string> offer(FeedRecord record) const {
    const auto version = parse_version(record.version);
    if (!version) return err(fmt::format("the feed offers \"{}\", which is not a semantic version", record.version));
    // A version that is the same or older is a success with no release.
    if (compare_versions(*version, current_) <= 0) return std::optional<Release>();
    // A declared size must lie between 1 and kMaxReleaseSize bytes.
    if (record.size == 0 || record.size > kMaxReleaseSize) {
      return err(fmt::format("release {} declares {} bytes; a release has 1 to {} bytes", record.version,
                             record.size, kMaxReleaseSize));
    }
    Release release{settings_.current_version, std::move(record.version), std::move(record.url), record.size,
                    std::move(record.signature)};
    // The signature and its trusted comment are checked before the release is offered, so a
    // release whose comment names another version never reaches download.
    if (auto ok = signature_of(release); !ok) return err(fmt::format("release {}: {}", release.version, ok.error()));
    return std::optional<Release>(std::move(release));
  }

  // The release's signature, once it is by our key and its trusted comment names the release.
  Result<minisign::Signature, std::string> signature_of(const Release& release) const {
    auto signature = minisign::read_signature(release.signature);
    if (!signature) return signature;
    if (auto ok = minisign::verify_trusted_comment(key_, *signature); !ok) return err(std::move(ok).error());
    if (auto ok = check_comment_version(signature->trusted_comment, release.version); !ok) {
      return err(std::move(ok).error());
    }
    return signature;
  }

  Result<void, std::string> verified(const Release& release, std::string_view bytes) const {
    // The size is compared first, before any parsing or cryptography.
    if (bytes.size() != release.size) {
      return err(fmt::format("the executable has {} bytes; the feed declared {}", bytes.size(), release.size));
    }
    auto signature = signature_of(release);
    if (!signature) return err(std::move(signature).error());
    return minisign::verify_file(key_, *signature, bytes);
  }

  Settings settings_;
  minisign::PublicKey key_;
  Version current_;
};

}  // namespace

Result<std::shared_ptr<Updater>, std::string> make_updater(Settings settings) {
  // Checks run in this order, and the first failure is returned.
  if (settings.endpoints.empty()) return err(std::string("no update feed is configured"));
  auto key = minisign::read_public_key_base64(settings.pubkey);
  if (!key) return err("the update public key does not read: " + key.error());
  auto current = parse_version(settings.current_version);
  if (!current) return err(fmt::format("the shell's version \"{}\" is not a semantic version", settings.current_version));
  // An empty or relative path is refused.
  if (!settings.executable.is_absolute()) return err(std::string("the installed executable is unknown"));
  return std::shared_ptr<Updater>(std::make_shared<FeedUpdater>(std::move(settings), *key, std::move(*current)));
}

Result<std::shared_ptr<Updater>, std::string> updater_from_plugin(const host::Json& settings, const std::string& version,
                                                                   std::stop_token stop) {
  Settings s;
  s.current_version = version;
  s.stop = std::move(stop);
  const auto endpoints = settings.find("endpoints");
  // Each endpoint must be a string. An empty array passes here and is then refused by
  // make_updater.
  if (endpoints == settings.end() || !endpoints->is_array()) return err(std::string("the updater has no endpoint list"));
  for (const auto& e : *endpoints) {
    if (!e.is_string()) return err(std::string("an updater endpoint is not a text"));
    s.endpoints.push_back(e.get<std::string>());
  }
  const auto pubkey = settings.find("pubkey");
  if (pubkey == settings.end() || !pubkey->is_string()) return err(std::string("the updater has no public key"));
  s.pubkey = pubkey->get<std::string>();
  const auto loopback = settings.find("allowLoopbackHttp");
  // allowLoopbackHttp is optional. When it is absent, the Settings default stays.
  if (loopback != settings.end()) {
    if (!loopback->is_boolean()) return err(std::string("the updater's allowLoopbackHttp is not a boolean"));
    s.allow_loopback_http = loopback->get<bool>();
  }
  auto executable = running_executable();
  if (!executable) return err(std::move(executable).error());
  s.executable = std::move(*executable);
  return make_updater(std::move(s));
}

Result<std::filesystem::path, std::string> running_executable() {
  std::error_code ec;
  // The /proc/self/exe symlink names the running executable on Linux.
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return err("cannot find the running executable: " + ec.message());
  // The kernel marks a file that was replaced or removed since the process started.
  if (path.string().ends_with(" (deleted)")) return err(std::string("the running executable was replaced or removed"));
  return path;
}

}  // namespace host::update
