/*
 * Checks the sign-in diagnostics log, in which each record becomes one compact JSON line in a file
 * and an entry in an in-memory queue, and is also emitted to pages as a desktop-auth:debug event.
 * Queuing and emitting happen even when the file cannot be written. The tests cover the line
 * format and file permissions, the queue cap, the trimming and length rule for page-supplied event
 * names, and logging to stderr. That logging happens once when writing starts to fail and once
 * when it recovers. They also check that a FIFO or link planted at the file's name is left alone,
 * and that concurrent long records stay whole lines.
 */
#include "auth/diagnostics.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <fstream>
#include <future>
#include <thread>

#include "auth_env.hpp"
#include "deadline.hpp"
#include "support/unique_fd.hpp"

namespace {

using auth_test::AuthEnv;
using quibel::auth::Record;

std::vector<std::string> lines_of(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Returns the permission bits, including the setuid, setgid and sticky bits, or 0 when stat fails.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(Diagnostics, ARecordIsOneCompactSortedLineAQueueEntryAndAnEvent) {
  AuthEnv e;
  // Keys are sorted at every level, so "a" precedes "z" and "b" precedes "y", and a byte that is
  // not UTF-8 is replaced.
  quibel::auth::emit_desktop_auth_debug(e.app, *e.state, "sign-in-started", {{"z", 1}, {"a", {{"y", 2}, {"b", "\xFF"}}}});
  const std::string expected = R"({"data":{"a":{"b":")" "\xEF\xBF\xBD" R"(","y":2},"z":1},"event":"sign-in-started",)"
                               R"("timestampMs":1800000000000})";
  EXPECT_EQ(lines_of(e.log_file()), (std::vector<std::string>{expected}));
  std::ifstream in(e.log_file(), std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  // The file holds exactly one line, ending in a single newline.
  EXPECT_EQ(bytes, expected + "\n");
  // The file is readable only by its owner (0600), and its folder (0700) can be entered only by
  // its owner.
  EXPECT_EQ(mode_of(e.log_file()), 0600u);
  EXPECT_EQ(mode_of(e.log_file().parent_path()), 0700u);
  EXPECT_EQ(e.emitted("desktop-auth:debug"), (std::vector<std::string>{expected}));
  EXPECT_EQ(e.taken_events(), (std::vector<std::string>{"sign-in-started"}));
}

TEST(Diagnostics, The201stRecordLeaves200QueuedAnd201Lines) {
  AuthEnv e;
  // 201 records: the file keeps every one, but the queue keeps the newest 200.
  for (int i = 0; i < 201; ++i) quibel::auth::emit_desktop_auth_debug(e.app, *e.state, "n", {{"i", i}});
  EXPECT_EQ(lines_of(e.log_file()).size(), 201u);
  const auto queued = e.state->take_desktop_auth_debug_events();
  ASSERT_EQ(queued.size(), 200u);
  // The oldest record, i == 0, was dropped from the queue.
  EXPECT_EQ(queued.front()["data"]["i"], 1);
  // A reset empties the file.
  quibel::auth::reset_desktop_auth_debug_log(e.app);
  EXPECT_TRUE(lines_of(e.log_file()).empty());
}

// Names are trimmed first and then kept only if 1 to 80 bytes remain. 26 three-byte characters
// make 78 bytes and are kept, while 27 make 81 and are dropped. A name made only of spaces,
// including the wide space, trims to nothing.
TEST(Diagnostics, PageRecordsKeepTrimmedNamesOf1To80Bytes) {
  AuthEnv e;
  const std::string three_bytes = "\u20ac";  // €
  std::string n26, n27;
  for (int i = 0; i < 26; ++i) n26 += three_bytes;
  n27 = n26 + three_bytes;
  struct Case {
    std::string name;
    bool kept;
  } cases[] = {{"  page-event \t", true}, {std::string(80, 'a'), true}, {std::string(81, 'a'), false},
               {"", false},               {" \u3000 ", false},          {n26, true},
               {n27, false}};
  for (const auto& c : cases) {
    quibel::auth::cmd_record_desktop_auth_debug(e.app, *e.state, c.name, nullptr);
    const auto queued = e.state->take_desktop_auth_debug_events();
    EXPECT_EQ(queued.size(), c.kept ? 1u : 0u) << c.name;
  }
  // The data is passed through as given, even an array.
  quibel::auth::cmd_record_desktop_auth_debug(e.app, *e.state, " x ", Record::array({1, "two"}));
  const auto records = quibel::auth::cmd_take_desktop_auth_debug_events(*e.state);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["event"], "x");
  EXPECT_EQ(records[0]["data"], Record::array({1, "two"}));
  // Taking drains the queue, so a second take gives an empty array.
  EXPECT_EQ(quibel::auth::cmd_take_desktop_auth_debug_events(*e.state), Record::array());
}

TEST(Diagnostics, WithoutAWritableFolderRecordsAreStillQueuedAndEmitted) {
  AuthEnv e;
  std::filesystem::create_directories(e.tmp.path());
  { std::ofstream(e.tmp.path() / "logs") << "a file where the folder should be"; }
  quibel::auth::emit_desktop_auth_debug(e.app, *e.state, "one", Record::object());
  quibel::auth::reset_desktop_auth_debug_log(e.app);
  EXPECT_EQ(e.taken_events(), (std::vector<std::string>{"one"}));
  EXPECT_EQ(e.emitted("desktop-auth:debug").size(), 1u);

  host::testing::FakeApp no_folder;  // the platform names no log folder
  // With no log folder from the platform, there is no log path, yet records still reach the queue.
  EXPECT_FALSE(quibel::auth::desktop_auth_debug_log_path(no_folder));
  quibel::auth::emit_desktop_auth_debug(no_folder, *e.state, "two", Record::object());
  EXPECT_EQ(e.taken_events(), (std::vector<std::string>{"two"}));
}

// What another process may leave under the file's name: a record and a reset neither wait on it nor
// change another file through it; each is logged and the record still goes to the queue and the pages.
TEST(Diagnostics, AFifoOrASecondNameAtTheFileIsLeftAloneAndLogged) {
  // In each case the planted entry must be left as it is, the failure must be logged with its
  // reason, and the record must still be queued and emitted.
  AuthEnv e;
  std::filesystem::create_directories(e.log_file().parent_path());
  const auto other = e.tmp.path() / "other.txt";
  struct Case {
    const char* name;
    std::function<void()> plant;
    const char* logged;
  } cases[] = {
      {"fifo", [&] { ASSERT_EQ(::mkfifo(e.log_file().c_str(), 0600), 0); }, "not a regular file"},
      {"hard link", [&] {
         std::ofstream(other) << "keep me";
         std::filesystem::create_hard_link(other, e.log_file());
       }, "it has more than one link"},
      {"symbolic link", [&] {
         std::ofstream(other) << "keep me";
         std::filesystem::create_symlink(other, e.log_file());
       }, "Too many levels of symbolic links"},
  };
  ::signal(SIGPIPE, SIG_IGN);  // a writer whose reader went gets EPIPE instead
  for (const auto& c : cases) {
    // Start from a clean state, with neither the log file nor the link target present.
    std::filesystem::remove(e.log_file());
    std::filesystem::remove(other);
    // Written once in between: each case's failure is a new one, so it is logged.
    quibel::auth::reset_desktop_auth_debug_log(e.app);
    // Removes the file the reset just wrote, so the planted entry can take its name.
    std::filesystem::remove(e.log_file());
    c.plant();
    ::testing::internal::CaptureStderr();
    // Off this thread, so that a record stuck on the FIFO fails the test instead of hanging it.
    auto done = std::async(std::launch::async, [&] {
      quibel::auth::reset_desktop_auth_debug_log(e.app);
      quibel::auth::emit_desktop_auth_debug(e.app, *e.state, "sign-in-started", Record::object());
    });
    // Whether the record finished within the deadline is judged here; the loop below only ensures
    // the task ends.
    const bool finished = done.wait_for(quibel::test::deadline()) == std::future_status::ready;
    // The future from std::async blocks in its destructor, so any writer still stuck must be
    // released before the case ends, or the test would hang rather than fail.
    while (done.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
      // A reader for a moment lets a writer stuck on the FIFO go on.
      quibel::support::UniqueFd reader(::open(e.log_file().c_str(), O_RDONLY | O_NONBLOCK));
      char buffer[4096];
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      // Drains whatever was written so the writer is not blocked on a full pipe.
      while (reader && ::read(reader.get(), buffer, sizeof buffer) > 0) {
      }
    }
    const std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(finished) << c.name;
    EXPECT_NE(logged.find("sign-in diagnostics not written to " + e.log_file().string() + ": " + c.logged),
              std::string::npos)
        << c.name << ": " << logged;
    EXPECT_EQ(e.taken_events(), (std::vector<std::string>{"sign-in-started"})) << c.name;
    // The link target, where one exists, keeps its content, so nothing was written through the
    // link.
    if (std::filesystem::exists(other)) {
      std::ifstream in(other);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep me") << c.name;
    }
  }
  // One record is emitted per case, and all three reach the pages despite the failures.
  EXPECT_EQ(e.emitted("desktop-auth:debug").size(), 3u);
}

// Counts non-overlapping matches of part in text.
std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// A page may record as often as it likes: a file that cannot be written is logged when that begins
// and when it ends, not once per record.
TEST(Diagnostics, AnUnwritableFileIsLoggedOnceAndSoIsItsRecovery) {
  AuthEnv e;
  // A folder at the file's own name makes every write fail.
  std::filesystem::create_directories(e.log_file());  // a folder where the file should be
  const std::string failed = "sign-in diagnostics not written to " + e.log_file().string() + ": ";
  const std::string recovered = "sign-in diagnostics written to " + e.log_file().string() + " again";

  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 4; ++i) quibel::auth::emit_desktop_auth_debug(e.app, *e.state, "unwritable", {{"i", i}});
  quibel::auth::reset_desktop_auth_debug_log(e.app);
  quibel::auth::emit_desktop_auth_debug(e.app, *e.state, "unwritable", {{"i", 4}});
  std::string logged = ::testing::internal::GetCapturedStderr();
  // Five failing records and a reset produce one failure message and no recovery message.
  EXPECT_EQ(occurrences(logged, failed), 1u) << logged;
  EXPECT_EQ(occurrences(logged, recovered), 0u) << logged;

  // With the folder gone, the next write succeeds and the recovery is logged once.
  std::filesystem::remove(e.log_file());
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 3; ++i) quibel::auth::emit_desktop_auth_debug(e.app, *e.state, "writable", {{"i", i}});
  logged = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(occurrences(logged, recovered), 1u) << logged;
  EXPECT_EQ(occurrences(logged, failed), 0u) << logged;
  const auto lines = lines_of(e.log_file());
  // Only the three records written after the recovery are in the file; the failed ones were never
  // written.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(Record::parse(lines[0])["event"], "writable");
  // Every record is queued whether or not the file was written: 5 failing plus 3 writable.
  EXPECT_EQ(e.taken_events().size(), 8u);
}

// Eight threads each write 20 records of more than 64 KiB. The file must hold exactly 160 lines,
// each parsing on its own with its filler intact.
TEST(Diagnostics, ConcurrentLongRecordsStayWholeLines) {
  AuthEnv e;
  const std::string filler(64 * 1024, 'q');
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) quibel::auth::emit_desktop_auth_debug(e.app, *e.state, "long", {{"t", t}, {"fill", filler}});
    });
  }
  for (auto& t : threads) t.join();
  const auto lines = lines_of(e.log_file());
  ASSERT_EQ(lines.size(), 160u);
  for (const auto& line : lines) {
    // With exceptions off, a torn or merged line parses as discarded instead of throwing.
    auto r = Record::parse(line, nullptr, false);
    ASSERT_FALSE(r.is_discarded());
    EXPECT_EQ(r["data"]["fill"], filler);
  }
}

}  // namespace
