// The real updater against a loopback feed, with releases signed by the minisign tool at test time
// under a throwaway key, and installs into real folders.
#include "host/updater.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>

#include "host/testing/fake_app.hpp"
#include "main/commands.hpp"
#include "update/shell_update.hpp"
#include "unit/update/release_fixture.hpp"

namespace {

using namespace update_test;
using ::testing::HasSubstr;

constexpr const char* kFeed = "/desktop/stable/latest-linux-x86_64.json";
constexpr const char* kExe = "/desktop/stable/quibel-desktop-0.0.22";

class UpdaterTest : public ::testing::Test {
 protected:
  UpdaterTest() : key_(dir_.path() / "keys", "release") {
    fs::create_directories(install_dir());
    write_bytes(target(), "old shell");
    ::chmod(target().c_str(), 0755);
  }

  fs::path install_dir() const { return dir_.path() / "install"; }
  fs::path target() const { return install_dir() / "quibel-desktop"; }

  // Writes `bytes` to a file, signs it with `key` and gives the signature.
  std::string sign(const std::string& bytes, const std::string& comment, const SigningKey& key, bool legacy = false) {
    const fs::path file = dir_.path() / ("release-" + std::to_string(++signed_));
    write_bytes(file, bytes);
    return key.sign(file, comment, legacy);
  }

  // Publishes `served` as the executable and a feed declaring `version`, `size` and `signature`.
  void publish(const std::string& version, const std::string& served, std::uint64_t size, const std::string& signature) {
    host_.put(kExe, served);
    host_.put(kFeed, feed(version, host_.url(kExe), size, signature));
  }
  void publish_signed(const std::string& version, const std::string& bytes) {
    publish(version, bytes, bytes.size(), sign(bytes, "version:" + version, key_));
  }

  // The feed is loopback http, which only updaters allowed it (development builds, tests) read.
  std::shared_ptr<host::update::Updater> updater(std::vector<std::string> endpoints = {}, bool loopback_http = true) {
    if (endpoints.empty()) endpoints = {host_.url(kFeed)};
    auto u = host::update::make_updater({endpoints, key_.pubkey(), "0.0.21", target(), exiting_.get_token(), loopback_http});
    EXPECT_TRUE(u) << u.error();
    return u ? *u : nullptr;
  }

  // Checks the feed with a fresh updater and, when the check is to pass, downloads what it offers;
  // gives the failure text of the step that is to fail, and what was offered.
  std::string refusal(bool by_check, std::optional<host::update::Release>* offered = nullptr) {
    auto u = updater();
    auto offer = u->check();
    if (by_check) {
      EXPECT_FALSE(offer);
      return offer ? "" : offer.error();
    }
    if (!offer || !offer->has_value()) {
      ADD_FAILURE() << (offer ? "nothing offered" : offer.error());
      return "";
    }
    if (offered != nullptr) *offered = **offer;
    auto bytes = u->download(**offer);
    EXPECT_FALSE(bytes);
    return bytes ? "" : bytes.error();
  }

  std::vector<std::string> install_folder() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(install_dir())) names.push_back(e.path().filename().string());
    return names;
  }

  quibel::testing::TempDir dir_;
  SigningKey key_;
  ReleaseHost host_;
  std::stop_source exiting_;
  int signed_ = 0;
  const std::string release_ = "#!/bin/sh\necho new shell\n";
};

TEST_F(UpdaterTest, AReleaseSignedInEitherFormIsOfferedDownloadedAndInstalled) {
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy Ed" : "prehashed ED");
    publish("0.0.22", release_, release_.size(), sign(release_, "timestamp:1\tversion:0.0.22", key_, legacy));
    auto u = updater();
    auto offer = u->check();
    ASSERT_TRUE(offer) << offer.error();
    ASSERT_TRUE(offer->has_value());
    const auto& release = **offer;
    EXPECT_EQ(release.current_version, "0.0.21");
    EXPECT_EQ(release.version, "0.0.22");
    EXPECT_EQ(release.size, release_.size());
    auto bytes = u->download(release);
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(*bytes, release_);

    write_bytes(target(), "old shell");
    auto installed = u->install(release, *bytes);
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(read_bytes(target()), release_);
    struct stat st {};
    ASSERT_EQ(::stat(target().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(install_folder(), (std::vector<std::string>{"quibel-desktop"}));  // no temporary file left
  }
}

TEST_F(UpdaterTest, OnlyANewerVersionIsOffered) {
  for (const char* version : {"0.0.21", "0.0.20", "0.0.21-rc.1", "0.0.21+build.7"}) {
    publish_signed(version, release_);
    auto offer = updater()->check();
    ASSERT_TRUE(offer) << version << ": " << offer.error();
    EXPECT_FALSE(offer->has_value()) << version;
  }
  publish_signed("0.0.22-rc.1", release_);
  auto offer = updater()->check();
  ASSERT_TRUE(offer && offer->has_value());
}

TEST_F(UpdaterTest, ReleasesThatDoNotCheckAreRefusedBeforeOrAfterTheDownload) {
  SigningKey foreign(dir_.path() / "keys", "foreign");
  const std::string good = sign(release_, "version:0.0.22", key_);
  std::string edited = good;
  edited.replace(edited.find("version:0.0.22"), 14, "version:0.0.23");
  std::string tampered = release_;
  tampered[3] ^= 0x01;
  const std::uint64_t n = release_.size();
  struct Case {
    const char* name;
    std::string version;
    std::string served;
    std::uint64_t size;
    std::string signature;
    bool refused_by_check;  // else refused by the download
    const char* error;
  } cases[] = {
      {"a tampered byte", "0.0.22", tampered, n, good, false, "the signature does not match the file"},
      {"an edited trusted comment", "0.0.23", release_, n, edited, true, "trusted comment does not match its signature"},
      {"a foreign key", "0.0.22", release_, n, sign(release_, "version:0.0.22", foreign), true, "signed with another key"},
      // An older release with its genuine signature, announced as a newer one.
      {"another version in the trusted comment", "0.0.22", release_, n, sign(release_, "version:0.0.20", key_), true,
       "names version 0.0.20, not 0.0.22"},
      {"no version in the trusted comment", "0.0.22", release_, n, sign(release_, "timestamp:1", key_), true,
       "names no version"},
      {"a body larger than declared", "0.0.22", release_ + "more", n, good, false, "larger than"},
      {"a body shorter than declared", "0.0.22", release_, n + 1, good, false, "the feed declared"},
      {"a declared size over the limit", "0.0.22", release_, host::update::kMaxReleaseSize + 1, good, true,
       "a release has 1 to"},
      {"an empty release", "0.0.22", "", 0, good, true, "a release has 1 to"},
      {"a version that is not semantic", "v0.0.22", release_, n, good, true, "not a semantic version"},
      {"a signature that does not read", "0.0.22", release_, n, "not a signature", true, "not a minisign signature"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    publish(c.version, c.served, c.size, c.signature);
    std::optional<host::update::Release> offered;
    EXPECT_THAT(refusal(c.refused_by_check, &offered), HasSubstr(c.error));
    if (!offered) continue;
    // Bytes that do not check are not installed either.
    EXPECT_FALSE(updater()->install(*offered, c.served));
    EXPECT_EQ(read_bytes(target()), "old shell");
  }
}

TEST_F(UpdaterTest, FeedAndDownloadFailuresAreTexts) {
  const std::string sig = sign(release_, "version:0.0.22", key_);
  struct Case {
    const char* name;
    std::string feed_body;  // empty: no feed at all
    bool refused_by_check;
    const char* error;
  } cases[] = {
      {"no feed", "", true, "answered HTTP 404"},
      {"a feed that is not JSON", "<html>", true, "the feed is not a JSON object"},
      {"a feed without a size", R"({"version":"0.0.22","url":"u","signature":"s"})", true, R"(no "size")"},
      {"an executable that is not there", feed("0.0.22", host_.url("/gone"), release_.size(), sig), false,
       "answered HTTP 404"},
      {"an executable URL of another scheme", feed("0.0.22", "ftp://127.0.0.1/x", release_.size(), sig), false,
       "not an absolute http or https URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.feed_body.empty()) {
      host_.remove(kFeed);
    } else {
      host_.put(kFeed, c.feed_body);
    }
    EXPECT_THAT(refusal(c.refused_by_check), HasSubstr(c.error));
  }
}

TEST_F(UpdaterTest, AFeedThatDoesNotAnswerGivesWayToTheNextEndpoint) {
  publish_signed("0.0.22", release_);
  auto offer = updater({host_.url("/missing.json"), host_.url(kFeed)})->check();
  ASSERT_TRUE(offer) << offer.error();
  EXPECT_TRUE(offer->has_value());
}

// A release build's updater: https only, even to a loopback address.
TEST_F(UpdaterTest, AnUpdaterNotAllowedLoopbackHttpReadsNoPlainHttpFeed) {
  publish_signed("0.0.22", release_);
  auto offer = updater({}, false)->check();
  ASSERT_FALSE(offer);
  EXPECT_THAT(offer.error(), HasSubstr("only https is allowed"));
}

TEST_F(UpdaterTest, TransfersGiveUpWhenTheApplicationExits) {
  publish_signed("0.0.22", release_);
  auto u = updater();
  auto offer = u->check();
  ASSERT_TRUE(offer && offer->has_value());
  host_.stall(kExe);
  host_.stall(kFeed);
  std::jthread exit([this] { exiting_.request_stop(); });
  // Without giving up, both would wait for the stalled server until the end of the test.
  auto bytes = u->download(**offer);
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error(), "the application is exiting");
  auto again = u->check();
  ASSERT_FALSE(again);
  EXPECT_THAT(again.error(), HasSubstr("the application is exiting"));
}

// Root may write anywhere: the refusal is tried by a child process that runs as nobody.
std::string install_without_write_access(host::update::Updater& u, const host::update::Release& r,
                                         const std::string& bytes) {
  int out[2];
  if (::pipe(out) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    auto installed = u.install(r, bytes);
    const std::string text = installed ? "installed" : installed.error();
    (void)!::write(out[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string text;
  char buffer[512];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return text;
}

TEST_F(UpdaterTest, AnInstallIntoAFolderThatIsNotWritableFailsWithAClearText) {
  publish_signed("0.0.22", release_);
  auto u = updater();
  auto offer = u->check();
  ASSERT_TRUE(offer && offer->has_value());
  auto bytes = u->download(**offer);
  ASSERT_TRUE(bytes);
  ::chmod(install_dir().c_str(), 0555);
  const std::string text = install_without_write_access(*u, **offer, *bytes);
  ::chmod(install_dir().c_str(), 0755);
  EXPECT_EQ(text, "the folder " + install_dir().string() + " of the installed executable is not writable (Permission denied)");
  EXPECT_EQ(read_bytes(target()), "old shell");
  EXPECT_EQ(install_folder(), (std::vector<std::string>{"quibel-desktop"}));
}

// The shell's loop step and install command over the host double, with this updater and real files.
TEST_F(UpdaterTest, TheShellStagesAnnouncesAndInstallsARealRelease) {
  publish_signed("0.0.22", release_);
  host::testing::FakeApp app;
  auto state = std::make_shared<quibel::update::StagedUpdateState>();
  app.manage(state);
  app.set_updater(updater());
  quibel::update::check_for_shell_update(app);
  EXPECT_EQ(app.calls(), (std::vector<std::string>{R"(emit shell:update-available {"current":"0.0.21","next":"0.0.22"})"}));
  EXPECT_EQ(read_bytes(target()), "old shell");  // nothing is installed before the page asks

  quibel::ipc::Dispatcher d;
  quibel::shell::define_commands(d);
  host::Call call;
  call.command = "cmd_install_shell_update";
  call.window_label = "main";
  call.url = "app://localhost/index.html";
  struct Silent : host::Responder {
    void resolve(host::Json) override { ADD_FAILURE() << "answered"; }
    void reject(host::Json e) override { ADD_FAILURE() << e.dump(); }
  };
  auto responder = std::make_shared<Silent>();
  const std::weak_ptr<Silent> held = responder;
  call.responder = std::move(responder);
  ASSERT_TRUE(d.dispatch(app, call));
  call.responder.reset();
  app.run_pending();
  EXPECT_EQ(read_bytes(target()), release_);
  EXPECT_TRUE(app.restarted());
  // The bridge settles a page's call when its answer is released: kept, it stays unsettled until
  // the restart replaces the page.
  EXPECT_FALSE(held.expired());
}

// The shell's own install and the pages' updater each hold an updater of their own: what reaches
// the executable is the newest release, one install at a time.
TEST_F(UpdaterTest, InstallsFromEveryUpdaterGoOneAtATimeAndNeverBackToAnOlderRelease) {
  auto offered = [&](const std::string& version, const std::string& bytes) {
    publish_signed(version, bytes);
    auto u = updater();
    auto offer = u->check();
    EXPECT_TRUE(offer && offer->has_value()) << (offer ? "nothing offered" : offer.error());
    return std::make_pair(u, **offer);
  };
  const std::string newer = "#!/bin/sh\necho 0.0.23\n", older = "#!/bin/sh\necho 0.0.22\n";
  auto [u23, r23] = offered("0.0.23", newer);
  auto [u22, r22] = offered("0.0.22", older);
  ASSERT_TRUE(u23->install(r23, newer));
  auto back = u22->install(r22, older);
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error(), "release 0.0.22 is older than release 0.0.23, which is already installed");
  EXPECT_EQ(read_bytes(target()), newer);
  ASSERT_TRUE(u23->install(r23, newer));  // the same release again is no step back

  // A second install while one is writing the file is refused. The first is seen writing by its
  // temporary file, there before the second install starts and still there once it has ended.
  auto temporary = [&] { return install_folder().size() > 1; };
  bool overlapped = false;
  for (std::size_t size = std::size_t{64} << 20; !overlapped && size <= (std::size_t{256} << 20); size *= 2) {
    std::string big(size - 1, 'x');
    big.push_back('\n');
    auto [u24, r24] = offered("0.0.24", big);
    auto bytes = u24->download(r24);
    ASSERT_TRUE(bytes) << bytes.error();
    auto first = std::async(std::launch::async, [&, u = u24, r = r24] { return u->install(r, *bytes); });
    while (!temporary() && first.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
    }
    if (temporary()) {
      auto second = u23->install(r23, newer);
      if (temporary()) {
        overlapped = true;
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error(), "a shell update is already being installed");
      }
    }
    ASSERT_TRUE(first.get());
    EXPECT_EQ(read_bytes(target()), big);
  }
  EXPECT_TRUE(overlapped) << "no install was seen while another was writing";
}

}  // namespace
