// The access-control capability as the bridge applies it: caller, command, then the argument's scope.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "packaged/capability.hpp"

namespace qp = quibel::packaged;

namespace {

// Downloads folder handed to the scope in most tests; `expand` puts it in place of a leading
// "$DOWNLOAD" so rows can be written short.
constexpr const char* kDownloads = "/home/u/Downloads";

// One case: the calling window's label, the page URL it shows, whether the call came from the top
// frame, the command, its scoped argument and the expected decision.
struct Row {
  std::string label;
  std::string url;
  // Every row with false here expects a refusal, even for a label, page and command that are
  // otherwise granted.
  bool top_frame;
  std::string command;
  std::string arg;  // the scoped argument: a URL for open_url, a path ("$DOWNLOAD" replaced) otherwise
  bool allowed;
};

// Replaces only a leading "$DOWNLOAD", whose 9 characters are counted by hand, so
// "$DOWNLOAD/report.pdf" becomes "/home/u/Downloads/report.pdf" while "Downloads/report.pdf" stays
// relative and unchanged.
std::string expand(std::string arg) {
  if (arg.starts_with("$DOWNLOAD")) arg.replace(0, 9, kDownloads);
  return arg;
}

// What the bridge and the service decide together.
bool decide(const Row& row, const qp::CapabilityScope& scope) {
  // Caller and command are checked first; when they fail, the argument is never looked at, so a
  // scoped argument cannot rescue an ungranted call.
  if (!qp::grants({row.label, row.url, row.top_frame}, row.command)) return false;
  // An empty argument stands for a command with nothing to scope, and then the grant alone
  // decides; every row in the link and file tests carries a non-empty argument.
  if (row.arg.empty()) return true;
  if (row.command == "opener.open_url") return scope.allows_url(row.arg);
  // All other commands are judged by the path scope, with the path after "$DOWNLOAD" expansion; an
  // empty optional means the path lies outside what that command may reach, as for "fs.write",
  // which takes no path.
  return scope.scoped_path(row.command, expand(row.arg)).has_value();
}

// Every row is checked even after one fails, and the message prints all of its fields so the
// failing row can be found among many.
void check(const std::vector<Row>& rows, const qp::CapabilityScope& scope) {
  for (const auto& row : rows) {
    EXPECT_EQ(decide(row, scope), row.allowed) << row.label << " | " << row.url << " | top " << row.top_frame << " | "
                                               << row.command << " | " << row.arg;
  }
}

// The two local pages the rows use, on the app and shell schemes with host localhost; the tests
// below refuse any other scheme, host, port or user part.
const std::string kApp = "app://localhost/index.html";
const std::string kSplash = "shell://localhost/splash.html";

TEST(Capability, CallersWindowsAndCommands) {
  // No run-time file scope, since every row here has an empty argument and only the caller and
  // command decide.
  qp::CapabilityScope scope(std::string(kDownloads), nullptr);
  check({
            // The five window patterns, on local pages.
            {"main", kApp, true, "window.show", "", true},
            {"splash", kSplash, true, "window.start_dragging", "", true},
            {"quibel-editor-7", kApp, true, "window.show", "", true},
            {"quibel-editor-", kApp, true, "window.show", "", true},
            {"quibel-agent-browser-a-b", kApp, true, "event.emit", "", true},
            {"quibel-huddle-1", "shell://localhost/index.html", true, "os.platform", "", true},
            {"main", "app://localhost/deep/page.html?x=1#y", true, "window-state.filename", "", true},
            // Labels that match none of them.
            {"settings", kApp, true, "window.show", "", false},
            {"Main", kApp, true, "window.show", "", false},
            {"main2", kApp, true, "window.show", "", false},
            {"splash-2", kSplash, true, "window.show", "", false},
            {"quibel-editor", kApp, true, "window.show", "", false},
            {"xquibel-editor-1", kApp, true, "window.show", "", false},
            {"", kApp, true, "window.show", "", false},
            // Frames, and pages that are not the shell's own, look-alike hosts among them.
            {"main", kApp, false, "window.show", "", false},
            {"splash", kSplash, false, "window.start_dragging", "", false},
            {"main", "https://quibel.ai/", true, "window.show", "", false},
            {"main", "https://localhost/", true, "window.show", "", false},
            {"main", "app://localhost.evil.example/", true, "window.show", "", false},
            {"main", "app://evil.example/localhost/", true, "window.show", "", false},
            {"main", "app://localhost:8080/", true, "window.show", "", false},
            {"main", "app://user@localhost/", true, "window.show", "", false},
            {"main", "app://127.0.0.1/", true, "window.show", "", false},
            {"main", "shell://localhost.evil.example/splash.html", true, "window.show", "", false},
            {"main", "applocalhost/", true, "window.show", "", false},
            {"main", "", true, "window.show", "", false},
            // Commands the services offer that are not granted, and near misses of granted names.
            {"main", kApp, true, "window.center", "", false},
            {"main", kApp, true, "window.set_title", "", false},
            {"main", kApp, true, "window.create", "", false},
            {"main", kApp, true, "window.start_resize_dragging", "", false},
            {"main", kApp, true, "webview.print", "", false},
            {"main", kApp, true, "fs.remove", "", false},
            {"main", kApp, true, "fs.read", "", false},
            {"main", kApp, true, "fs.write_text_file", "", false},
            {"main", kApp, true, "opener.open_path", "", false},
            {"main", kApp, true, "os.hostname", "", false},
            {"main", kApp, true, "deep-link.register", "", false},
            {"main", kApp, true, "global-shortcut.register", "", false},
            {"main", kApp, true, "http.fetch", "", false},
            {"main", kApp, true, "app.app_hide", "", false},
            {"main", kApp, true, "Window.show", "", false},
            {"main", kApp, true, "window.show ", "", false},
            {"main", kApp, true, "window.sho", "", false},
            {"main", kApp, true, "cmd_quit_app", "", false},
        },
        scope);
}

TEST(Capability, OpenerLinks) {
  qp::CapabilityScope scope(std::string(kDownloads), nullptr);
  // Every link is sent from "main" on kApp as a top frame, so the grant always passes and only
  // allows_url decides each row.
  auto row = [](std::string url, bool allowed) { return Row{"main", kApp, true, "opener.open_url", url, allowed}; };
  check({
            // The global scope.
            row("mailto:someone@example.com", true),
            row("tel:+4930123456", true),
            row("https://example.com/a?b=c", true),
            row("http://example.com/", true),
            row("javascript:alert(1)", false),
            row("file:///etc/passwd", false),
            row("ftp://example.com/", false),
            row("HTTPS://example.com/", false),
            row("https://exa mple.com/", false),
            row("mailto:a@example.com\nBcc: b@example.com", false),
            // The coding-tool links: exact, with a query where the tool has one, nothing else.
            row("claude://code/new", true),
            row("claude://code/new?q=fix%20it", true),
            row("claude://code/newer", false),
            row("claude://code/new/extra", false),
            row("vscode://anthropic.claude-code/open?prompt=x", true),
            row("vscode://GitHub.Copilot-Chat/chat?prompt=x", true),
            row("vscode://evil.extension/open?x=1", false),
            row("codex://threads/new?prompt=x", true),
            row("cursor://anysphere.cursor-deeplink/prompt?text=x", true),
            row("warp://action/new_tab?path=/tmp", true),
            row("warp://action/new_window?path=/tmp", false),
            row("conductor://", true),
            row("conductor://?prompt=hello", true),
            row("conductor://?path=/src/app", true),
            row("conductor://?other=1", false),
            row("conductor://x", false),
            row("zed://file/tmp/x", false),
            row("ssh://host/", false),
        },
        scope);
}

TEST(Capability, FileScopes) {
  // Stands in for what file dialogs would record; it is filled before the CapabilityScope is built
  // and handed in as a shared pointer.
  auto picked = std::make_shared<host::FsScope>();
  // What a file dialog adds: picked files, picked folders and what lies in them.
  picked->allow_file("/work/notes.txt");
  // "/proj" is allowed both as a file and as a directory; the rows show reading the directory
  // itself with fs.read_dir passes.
  picked->allow_file("/proj");
  // The second argument decides how deep a directory reaches: with false "/proj/a.txt" passes but
  // "/proj/sub/a.txt" does not, with true "/deep/a/b" passes.
  picked->allow_directory("/proj", false);
  picked->allow_directory("/deep", true);
  // A picked folder inside Downloads opens "$DOWNLOAD/kept/x" to fs.exists, although the Downloads
  // pattern alone covers only entries directly in the folder.
  picked->allow_directory(std::string(kDownloads) + "/kept", false);
  // The Downloads path carries a trailing slash here while expanded arguments have none; the
  // Downloads rows still pass as expected.
  qp::CapabilityScope scope(std::string(kDownloads) + "/", picked);
  auto row = [](std::string command, std::string path, bool allowed) {
    return Row{"main", kApp, true, std::move(command), std::move(path), allowed};
  };
  check({
            // "$DOWNLOAD/*": entries directly in Downloads, for exists only.
            row("fs.exists", "$DOWNLOAD/report.pdf", true),
            row("fs.exists", "$DOWNLOAD/sub/x", false),
            row("fs.exists", "$DOWNLOAD/../x", false),
            row("fs.exists", "$DOWNLOAD/./x", false),
            row("fs.exists", "$DOWNLOAD/.hidden", false),
            row("fs.exists", "$DOWNLOAD", false),
            row("fs.exists", "Downloads/report.pdf", false),
            row("fs.read_file", "$DOWNLOAD/report.pdf", false),
            row("fs.write_file", "$DOWNLOAD/report.pdf", false),
            // The run-time scope: what the user picked.
            row("fs.exists", "$DOWNLOAD/kept/x", true),
            row("fs.read_file", "/work/notes.txt", true),
            row("fs.write_file", "/work/notes.txt", true),
            row("fs.open", "/work/notes.txt", true),
            row("fs.read_file", "/work/other.txt", false),
            row("fs.read_file", "/work", false),
            row("fs.read_dir", "/proj", true),
            row("fs.read_file", "/proj/a.txt", true),
            row("fs.read_file", "/proj/sub/a.txt", false),
            row("fs.mkdir", "/deep/a/b", true),
            row("fs.read_file", "/deep/../etc/passwd", false),
            row("fs.read_file", "/proj/../etc/passwd", false),
            row("fs.read_file", "/deeper/x", false),
            row("image.from_path", "/work/notes.txt", true),
            row("opener.reveal_item_in_dir", "/work/notes.txt", true),
            row("opener.reveal_item_in_dir", "/etc/passwd", false),
            // Commands that take no path never reach one.
            row("fs.write", "/work/notes.txt", false),
        },
        scope);
}

TEST(Capability, WithoutADownloadsFolderOrPickedPathsNoPathIsReached) {
  // With neither a Downloads folder nor picked paths, even a path under the usual Downloads
  // location is refused.
  qp::CapabilityScope scope(std::nullopt, nullptr);
  EXPECT_FALSE(scope.scoped_path("fs.exists", "/home/u/Downloads/x"));
  EXPECT_FALSE(scope.scoped_path("fs.exists", "/x"));
}

TEST(Capability, TheRunTimeScopeComparesNormalFormsAndRefusesDotDot) {
  host::FsScope picked;
  // A trailing slash is accepted on allow; a relative path or one with ".." is refused at allow
  // time, not only at lookup.
  EXPECT_TRUE(picked.allow_directory("/deep/", true));
  EXPECT_FALSE(picked.allow_file("relative/x"));
  EXPECT_FALSE(picked.allow_file("/a/../b"));
  // Lookups compare normal forms: "/deep/./a//b" is read as "/deep/a/b" and lies inside the
  // recursive "/deep", but "/deep" itself is not inside it.
  EXPECT_TRUE(picked.is_allowed("/deep/./a//b"));
  EXPECT_FALSE(picked.is_allowed("/deep"));
  EXPECT_FALSE(picked.is_allowed("/deep/../etc/passwd"));
  EXPECT_FALSE(picked.is_allowed("/b"));
  // Built with an explicit length of 9 so both NUL bytes stay in the string, which a plain
  // C-string constructor would cut off at "/deep/a"; the embedded NUL makes the path refused.
  EXPECT_FALSE(picked.is_allowed(std::string("/deep/a\0", 9)));
}

TEST(Capability, GrantedNamesArePlatformCommandsListedOnce) {
  std::set<std::string_view> seen;
  // Every granted name must be a platform command, and set::insert returns false on a second copy,
  // so a duplicate fails.
  for (auto name : qp::granted_commands()) {
    EXPECT_TRUE(qp::is_platform_command(name)) << name;
    EXPECT_TRUE(seen.insert(name).second) << name;
  }
  // Application commands with a "cmd_" prefix, and names with nothing before or after the dot, are
  // not platform commands.
  EXPECT_FALSE(qp::is_platform_command("cmd_ui_text"));
  EXPECT_FALSE(qp::is_platform_command("cmd_x.y"));
  EXPECT_FALSE(qp::is_platform_command(".show"));
  EXPECT_FALSE(qp::is_platform_command("window."));
}

TEST(Capability, GlobStarMatchesAnyRun) {
  EXPECT_TRUE(qp::glob_match("a*b*c", "abc"));
  EXPECT_TRUE(qp::glob_match("a*b*c", "axxbyyc"));
  // Passes only if "*" can take "bcb" and run past the first "c"; "abcb" fails because the pattern
  // must end on "c".
  EXPECT_TRUE(qp::glob_match("a*c", "abcbc"));
  EXPECT_FALSE(qp::glob_match("a*c", "abcb"));
  // A lone "*" also matches the empty run.
  EXPECT_TRUE(qp::glob_match("*", ""));
  EXPECT_FALSE(qp::glob_match("a?c", "abc"));  // "?" is literal
  EXPECT_TRUE(qp::glob_match("a?c", "a?c"));
}

}  // namespace
