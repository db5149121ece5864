// The fs and opener families: what a page may reach of the user's files and links.

#include <sys/stat.h>
#include <vector>

#include "platform_fixture.hpp"
#include "host/fs_scope.hpp"

namespace {

using namespace platform_test;

TEST(PlatformCommands, OpenerLinksWithinTheScope) {
  // run_in shows the script in a window labelled "main" and returns the object the script returns.
  json out = run_in("main", R"JS(
    var out = {};
    out.tel = await call("opener.open_url", { url: "tel:+4930123456" });
    out.tool = await call("opener.open_url", { url: "zed://file/tmp/x" });
    out.script = await call("opener.open_url", { url: "javascript:alert(1)" });
    out.with = await call("opener.open_url", { url: "https://example.com/", with: "firefox" });
    out.reveal = await call("opener.reveal_item_in_dir", { path: "/etc/passwd" });
    return out;
  )JS");
  EXPECT_EQ(out["tel"], ok(nullptr));
  // Schemes other than tel: are refused with the URL quoted in the error.
  EXPECT_EQ(out["tool"], failed("Not allowed to open url zed://file/tmp/x"));
  EXPECT_EQ(out["script"], failed("Not allowed to open url javascript:alert(1)"));
  // Naming an application with `with` is refused, even for an https link.
  EXPECT_EQ(out["with"], failed("opener.open_url opens links only in the default application"));
  // reveal_item_in_dir checks its path against the scope too.
  EXPECT_EQ(out["reveal"], failed("forbidden path: /etc/passwd"));
  // The link reached the desktop's handler for tel: links, whole.
  auto opened = home / "dialed";
  // The handler writes to dialed.part and then renames it, so once dialed exists its content is
  // whole. The result of eventually is not checked; the read below then fails instead.
  quibel::test::eventually([&] { return fs::exists(opened); });
  std::ifstream in(opened);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "tel:+4930123456");
}

TEST(PlatformCommands, FilesWithinTheScopeOnly) {
  // Downloads gets a top-level file and a file one folder down, to show how far the Downloads
  // reach goes.
  std::ofstream(downloads() / "report.txt") << "r";
  fs::create_directories(downloads() / "sub");
  std::ofstream(downloads() / "sub/x.txt") << "x";
  fs::create_directories(home / "picked-dir");
  ::mkfifo((home / "picked-dir/pipe").c_str(), 0600);
  // Every byte value, in lengths of each remainder by three, and no bytes at all.
  std::vector<int> every;
  // 769 values. For the first 256, i*7 covers every byte once because 7 is odd, and i/256 shifts
  // each later run. For example, i=1 gives 7 and i=256 gives (1792+1)&255 = 1.
  for (int i = 0; i < 3 * 256 + 1; ++i) every.push_back((i * 7 + i / 256) & 0xff);
  for (std::size_t n : {every.size(), every.size() - 1, every.size() - 2, std::size_t{0}}) {
    std::ofstream bin(home / ("picked-dir/bytes" + std::to_string(n)), std::ios::binary);
    for (std::size_t i = 0; i < n; ++i) bin.put(static_cast<char>(every[i]));
  }
  // What a file dialog would have given the page.
  auto picked = harness::app().state<host::FsScope>();
  ASSERT_TRUE(picked);
  // picked.txt does not exist yet. The grant lets fs.write_file create it.
  picked->allow_file((home / "picked.txt").string());
  // picked-dir is granted both as a file and as a directory with the flag set, as the links test
  // does for a picked folder.
  picked->allow_file((home / "picked-dir").string());
  picked->allow_directory((home / "picked-dir").string(), true);

  json out = run_in("quibel-editor-files", R"JS(
    var dl = )JS" + json(downloads().string()).dump() + R"JS(, home = )JS" + json(home.string()).dump() + R"JS(;
    var out = {};
    out.exists = await call("fs.exists", { path: dl + "/report.txt" });
    out.missing = await call("fs.exists", { path: dl + "/missing.txt" });
    out.byBase = await call("fs.exists", { path: "report.txt", options: { baseDir: 7 } });
    out.sub = await call("fs.exists", { path: dl + "/sub/x.txt" });
    out.up = await call("fs.exists", { path: dl + "/../.bashrc" });
    out.relative = await call("fs.exists", { path: "report.txt" });
    out.readDownload = await call("fs.read_file", { path: dl + "/report.txt" });
    out.write = await call("fs.write_file", { path: home + "/picked.txt", data: [111, 110, 101, 13, 10, 116, 119, 111] });
    out.text = await call("fs.read_text_file", { path: home + "/picked.txt" });
    out.bytes = await call("fs.read_file", { path: home + "/picked.txt" });
    var lines = await call("fs.read_text_file_lines", { path: home + "/picked.txt" });
    out.lines = [];
    for (var i = 0; i < 3; i++) out.lines.push(await call("fs.read_text_file_lines_next", { rid: lines.ok }));
    out.closedReader = await call("fs.read_text_file_lines_next", { rid: lines.ok });
    var file = await call("fs.open", { path: home + "/picked.txt", options: { append: true } });
    out.written = await call("fs.write", { rid: file.ok, data: [33] });
    out.appended = await call("fs.read_text_file", { path: home + "/picked.txt" });
    out.badData = await call("fs.write_file", { path: home + "/picked.txt", data: [256] });
    out.mkdir = await call("fs.mkdir", { path: home + "/picked-dir/a/b", options: { recursive: true } });
    out.dir = await call("fs.read_dir", { path: home + "/picked-dir" });
    out.pipe = await call("fs.read_file", { path: home + "/picked-dir/pipe" });
    out.every = [];
    for (var n of )JS" + json({every.size(), every.size() - 1, every.size() - 2, 0}).dump() + R"JS() {
      var read = await call("fs.read_file", { path: home + "/picked-dir/bytes" + n });
      out.every.push([read, Array.isArray(read.ok)]);
    }
    out.outside = await call("fs.write_file", { path: home + "/other.txt", data: [1] });
    out.remove = await call("fs.remove", { path: home + "/picked.txt" });
    out.modes = [];
    for (var mode of [0o4755, 0o2755, 0o1777, 0o6777, 0o10000, -1]) {
      out.modes.push([await call("fs.write_file", { path: home + "/picked-dir/setuid", data: [1], options: { mode: mode } }),
                      await call("fs.open", { path: home + "/picked-dir/setuid", options: { write: true, create: true, mode: mode } }),
                      await call("fs.mkdir", { path: home + "/picked-dir/setgid", options: { mode: mode } })]);
    }
    out.plainMode = await call("fs.write_file", { path: home + "/picked-dir/plain", data: [1], options: { mode: 0o640 } });
    return out;
  )JS");
  const std::string dl = downloads().string(), h = home.string();
  EXPECT_EQ(out["exists"], ok(true));
  EXPECT_EQ(out["missing"], ok(false));
  EXPECT_EQ(out["byBase"], ok(true));
  // report.txt answers but sub/x.txt is refused, so the Downloads reach stops at its top level.
  EXPECT_EQ(out["sub"], failed("forbidden path: " + dl + "/sub/x.txt"));
  // A path that climbs out with .. is refused as given, not first folded back into an allowed
  // folder.
  EXPECT_EQ(out["up"], failed("forbidden path: " + dl + "/../.bashrc"));
  EXPECT_EQ(out["relative"], failed("forbidden path: report.txt (a relative path needs a base folder)"));
  // fs.exists may see report.txt, but fs.read_file of the same path is refused.
  EXPECT_EQ(out["readDownload"], failed("forbidden path: " + dl + "/report.txt"));
  EXPECT_EQ(out["write"], ok(nullptr));
  EXPECT_EQ(out["text"], ok("one\r\ntwo"));
  EXPECT_EQ(out["bytes"], ok({111, 110, 101, 13, 10, 116, 119, 111}));
  EXPECT_EQ(out["lines"], json::array({ok("one"), ok("two"), ok(nullptr)}));
  // The reader is no longer valid after its null, so only the "is invalid" part of the error is
  // checked.
  EXPECT_EQ(out["closedReader"]["err"].get<std::string>().find("is invalid") != std::string::npos, true);
  // fs.write returns the number of bytes written.
  EXPECT_EQ(out["written"], ok(1));
  // The file opened with append keeps its content, and the "!" lands at the end.
  EXPECT_EQ(out["appended"], ok("one\r\ntwo!"));
  // A value above 255 is refused before anything is written.
  EXPECT_EQ(out["badData"],
            failed("invalid args `data` for command `fs.write_file`: expected an array of bytes (integers 0 to 255)"));
  EXPECT_EQ(out["mkdir"], ok(nullptr));
  EXPECT_TRUE(fs::is_directory(home / "picked-dir/a/b"));
  auto entry = [](const std::string& name, bool dir) {
    // The pipe is neither a directory nor a file, so both flags are false.
    return json{{"name", name}, {"isDirectory", dir}, {"isFile", !dir && name != "pipe"}, {"isSymlink", false}};
  };
  // The entries arrive sorted by name, and "a" is the folder made by fs.mkdir above.
  EXPECT_EQ(out["dir"], ok({entry("a", true), entry("bytes0", false), entry("bytes767", false), entry("bytes768", false),
                            entry("bytes769", false), entry("pipe", false)}));
  ASSERT_EQ(out["every"].size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    const std::size_t n = std::vector<std::size_t>{every.size(), every.size() - 1, every.size() - 2, 0}[i];
    // Each file reads back as a real array equal to the prefix of `every` of its length, including
    // the empty one.
    EXPECT_EQ(out["every"][i], json::array({ok(std::vector<int>(every.begin(), every.begin() + n)), true})) << n;
  }
  // The FIFO is refused as not a regular file, and the call returns.
  EXPECT_EQ(out["pipe"], failed("failed to read " + h + "/picked-dir/pipe: not a regular file"));
  EXPECT_EQ(out["outside"], failed("forbidden path: " + h + "/other.txt"));
  // The refused write to a file outside the scope created nothing.
  EXPECT_FALSE(fs::exists(home / "other.txt"));
  // fs.remove is not a registered command, so the call fails with "not found" rather than
  // "forbidden".
  EXPECT_EQ(out["remove"], not_found("fs.remove"));
  // The modes carry set-user-id, set-group-id, sticky, both set bits, a bit above 07777, and a
  // negative value. All three commands reject every one.
  const std::string no_special = "expected permission bits 0 to 0777 (no set-user-id, set-group-id or sticky bit)";
  for (const auto& modes : out["modes"]) {
    EXPECT_EQ(modes, json::array({failed("invalid args `options.mode` for command `fs.write_file`: " + no_special),
                                  failed("invalid args `options.mode` for command `fs.open`: " + no_special),
                                  failed("invalid args `options.mode` for command `fs.mkdir`: " + no_special)}));
  }
  // No file or folder appears, so each mode is checked before anything is created.
  EXPECT_FALSE(fs::exists(home / "picked-dir/setuid"));
  EXPECT_FALSE(fs::exists(home / "picked-dir/setgid"));
  EXPECT_EQ(out["plainMode"], ok(nullptr));
  // umask can only be read by setting it, so it is set to 0 and then put back. With umask 022,
  // 0640 stays 0640.
  const mode_t umask = ::umask(0);
  ::umask(umask);
  EXPECT_EQ(fs::status(home / "picked-dir/plain").permissions() & fs::perms::mask, fs::perms(0640 & ~umask));
}

// Links inside a picked folder lead nowhere outside it: not to a folder beside it, not through a
// dangling link to a file yet to be made, not to /proc's files. Links that stay inside still work.
TEST(PlatformCommands, LinksInAPickedFolderLeadNowhereOutsideIt) {
  const fs::path secret = home / "secret", picked = home / "linked";
  fs::create_directories(secret);
  fs::create_directories(picked / "sub");
  std::ofstream(secret / "id_rsa") << "key";
  std::ofstream(picked / "sub/a.txt") << "inside";
  // "out" is a relative link that leaves the picked folder for secret beside it.
  fs::create_symlink("../secret", picked / "out");
  // "planted" dangles: its target does not exist yet, so a write through it would create a file
  // outside.
  fs::create_symlink(home / ".bashrc-planted", picked / "planted");
  fs::create_symlink("/proc/self/environ", picked / "env");
  fs::create_symlink("sub/a.txt", picked / "inner");
  // "up" leaves sub but stays inside the picked folder, so reads through it must still work.
  fs::create_symlink("../sub", picked / "sub/up");  // leaves sub, stays inside the picked folder
  // The link in Downloads leads to the secret file, outside Downloads.
  fs::create_symlink("../secret/id_rsa", downloads() / "escape");
  auto scope = harness::app().state<host::FsScope>();
  ASSERT_TRUE(scope);
  // The folder is granted both as a file and recursively as a directory, the pair a folder dialog
  // gives.
  scope->allow_file(picked.string());  // as a folder dialog gives it
  scope->allow_directory(picked.string(), true);

  json out = run_in("quibel-editor-links", R"JS(
    var p = )JS" + json(picked.string()).dump() + R"JS(, dl = )JS" + json(downloads().string()).dump() + R"JS(;
    var out = {};
    out.read = await call("fs.read_text_file", { path: p + "/out/id_rsa" });
    out.bytes = await call("fs.read_file", { path: p + "/out/id_rsa" });
    out.lines = await call("fs.read_text_file_lines", { path: p + "/out/id_rsa" });
    out.list = await call("fs.read_dir", { path: p + "/out" });
    out.write = await call("fs.write_file", { path: p + "/out/new.txt", data: [1] });
    out.mkdir = await call("fs.mkdir", { path: p + "/out/made" });
    out.mkdirs = await call("fs.mkdir", { path: p + "/out/made/deeper", options: { recursive: true } });
    out.planted = await call("fs.write_file", { path: p + "/planted", data: [1] });
    out.openPlanted = await call("fs.open", { path: p + "/planted", options: { write: true, create: true } });
    out.env = await call("fs.read_text_file", { path: p + "/env" });
    out.envExists = await call("fs.exists", { path: p + "/env" });
    out.image = await call("image.from_path", { path: p + "/out/id_rsa" });
    out.escape = await call("fs.exists", { path: dl + "/escape" });
    out.reveal = await call("opener.reveal_item_in_dir", { path: p + "/out/id_rsa" });
    out.revealEnv = await call("opener.reveal_item_in_dir", { paths: [p + "/inner", p + "/env"] });
    out.inner = await call("fs.read_text_file", { path: p + "/inner" });
    out.up = await call("fs.read_text_file", { path: p + "/sub/up/a.txt" });
    out.dir = await call("fs.read_dir", { path: p });
    return out;
  )JS");
  const std::string p = picked.string();
  // Each refusal quotes the path the page gave, not where the link leads, so the error tells
  // nothing of the target.
  for (const auto& [key, path] : std::vector<std::pair<std::string, std::string>>{
           {"read", p + "/out/id_rsa"}, {"bytes", p + "/out/id_rsa"}, {"lines", p + "/out/id_rsa"},
           {"list", p + "/out"}, {"write", p + "/out/new.txt"}, {"mkdir", p + "/out/made"},
           {"mkdirs", p + "/out/made/deeper"}, {"planted", p + "/planted"}, {"openPlanted", p + "/planted"},
           {"env", p + "/env"}, {"envExists", p + "/env"}, {"image", p + "/out/id_rsa"},
           {"escape", downloads().string() + "/escape"}, {"reveal", p + "/out/id_rsa"}, {"revealEnv", p + "/env"}}) {
    EXPECT_EQ(out[key], failed("forbidden path: " + path)) << key;
  }
  // No refused write or mkdir went through the links, and the dangling target was never created.
  EXPECT_FALSE(fs::exists(secret / "new.txt"));
  EXPECT_FALSE(fs::exists(secret / "made"));
  EXPECT_FALSE(fs::exists(home / ".bashrc-planted"));
  // Links whose targets stay inside the folder are followed.
  EXPECT_EQ(out["inner"], ok("inside"));
  EXPECT_EQ(out["up"], ok("inside"));
  // isFile and isDirectory describe a link only when its target stays inside, which is why "out"
  // and "env" show neither.
  auto entry = [](const char* name, bool dir, bool file, bool link) {
    return json{{"name", name}, {"isDirectory", dir}, {"isFile", file}, {"isSymlink", link}};
  };
  // What a link leaving the folder leads to is not told.
  EXPECT_EQ(out["dir"], ok({entry("env", false, false, true), entry("inner", false, true, true),
                            entry("out", false, false, true), entry("planted", false, false, true),
                            entry("sub", true, false, false)}));
}

// The largest file a page may read, through the byte channel, byte for byte; one byte more is refused.
TEST(PlatformCommands, ALargeFileIsReadWhole) {
  const fs::path picked = home / "large";
  fs::create_directories(picked);
  // 64 MiB, 67108864 bytes.
  constexpr std::size_t kCap = std::size_t{64} << 20;
  {
    std::string bytes(kCap + 1, '\0');
    // The page recomputes the same formula. i>>12 changes the pattern every 4096 bytes, so a
    // misplaced block does not repeat the same values.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 31 + (i >> 12)) & 0xff);
    // whole.bin is exactly kCap bytes, and over.bin is one byte more from the same buffer.
    std::ofstream(picked / "whole.bin", std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(kCap));
    std::ofstream(picked / "over.bin", std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(kCap + 1));
  }
  auto scope = harness::app().state<host::FsScope>();
  ASSERT_TRUE(scope);
  // Both files sit directly in the folder, so the grant is made with the flag false.
  scope->allow_directory(picked.string(), false);

  // The page counts wrong bytes itself so the 64 MiB array is not sent back. read = null drops the
  // array before the second read.
  json out = run_in("quibel-editor-large", R"JS(
    var p = )JS" + json(picked.string()).dump() + R"JS(;
    var read = await call("fs.read_file", { path: p + "/whole.bin" });
    var out = { array: Array.isArray(read.ok), length: read.ok ? read.ok.length : read, wrong: 0 };
    for (var i = 0; read.ok && i < read.ok.length; i++) {
      if (read.ok[i] !== ((i * 31 + (i >> 12)) & 255)) out.wrong++;
    }
    read = null;
    out.over = await call("fs.read_file", { path: p + "/over.bin" });
    return out;
  )JS");
  EXPECT_EQ(out["array"], true);
  // If the read failed, length holds the error object, and the mismatch shows it.
  EXPECT_EQ(out["length"], kCap);
  EXPECT_EQ(out["wrong"], 0);
  // One byte over the limit is refused by size, with the limit named.
  EXPECT_EQ(out["over"], failed("failed to read " + (picked / "over.bin").string() + ": larger than 64 MiB"));
  // The two files hold over 128 MiB, so they are removed here.
  fs::remove_all(picked);
}

}  // namespace

// The fixture's run makes the temporary HOME and starts the GTK application before the tests run.
int main(int argc, char** argv) { return platform_test::run(argc, argv); }
