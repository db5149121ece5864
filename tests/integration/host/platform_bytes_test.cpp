// Byte answers (an fs.read_file's bytes) as the bridge hands them to the page that asked.

#include <atomic>
#include <fstream>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>

#include "platform_fixture.hpp"
#include "host/core/bridge_protocol.hpp"
#include "host/fs_scope.hpp"
#include "server_thread.hpp"

namespace {

using namespace platform_test;

host::gtk::GtkApp& gtk_app() { return static_cast<host::gtk::GtkApp&>(harness::app()); }

// Bytes held for the page of the window `label`, as a byte answer to it is: the token, or the
// channel's refusal.
quibel::Result<std::string, std::string> try_hold(const std::string& label, host::GBytesPtr bytes) {
  std::optional<quibel::Result<std::string, std::string>> token;
  harness::run_on_main([&] {
    auto window = std::static_pointer_cast<host::gtk::GtkWebWindow>(harness::app().window(label));
    token.emplace(gtk_app().byte_channel().hold(window, std::move(bytes)));
  });
  return std::move(*token);
}

std::string hold_bytes(const std::string& label, std::string bytes) {
  return try_hold(label, host::bytes_taking(std::move(bytes))).value();
}

// A script that fetches piece `piece` of the bytes held under `token` from the app origin as the
// bridge does (a POST with its header), or else with `method` alone, and hands `done` what it got:
// [status, body], or the failure's text.
std::string fetch_bytes(const std::string& token, const std::string& done, const std::string& method = "bridge",
                        const std::string& piece = "0") {
  json init = {{"method", method}};
  if (method == "bridge") {
    init["method"] = "POST";
    init["headers"][std::string(host::kBytesHeader)] = host::kBytesHeaderValue;
  }
  return "fetch('app://localhost/:bytes/" + token + (piece.empty() ? "" : "/" + piece) + "', " + init.dump() +
         ").then(function (r) { return r.text().then(function (t) { return [r.status, t]; }); },"
         " function (e) { return 'failed: ' + e; }).then(function (v) { " + done + "(v); });";
}

json fetched_in(PageWindow& w, const std::string& token, const std::string& method = "bridge",
                const std::string& piece = "0") {
  harness::evaluate(*w, fetch_bytes(token, "(function (v) { report('fetched', v); })", method, piece));
  return harness::wait_report("fetched");
}

// A frame page that tries to take the bytes of the tokens in its URL's fragment, one way each, and
// posts its parent what each way saw. None of its loads carries the page's own Origin.
const char* kTakerFrame = R"(<!doctype html><body><script>
  var tokens = JSON.parse(decodeURIComponent(location.hash.slice(1)));
  var url = function (name) { return "app://localhost/:bytes/" + tokens[name] + "/0"; };
  var element = function (tag, name) {
    return new Promise(function (done) {
      var e = document.createElement(tag);
      e.onload = function () { done("loaded"); };
      e.onerror = function () { done("error"); };
      e.src = url(name);
      document.body.appendChild(e);
    });
  };
  var fetched = function (name, init) {
    return fetch(url(name), init).then(function (r) { return r.status; }, function (e) { return "failed"; });
  };
  Promise.all([
    element("script", "script"), element("img", "img"),
    fetched("get", {}), fetched("post", { method: "POST" }), fetched("noCors", { method: "POST", mode: "no-cors" }),
    fetched("header", { method: "POST", headers: { "X-Quibel-Bytes": "answer" } }),
    fetched("noCorsHeader", { method: "POST", mode: "no-cors", headers: { "X-Quibel-Bytes": "answer" } })
  ]).then(function (seen) { parent.postMessage(seen, "*"); });
</script></body>)";

// A token's bytes go once, to the bridge's own fetch (a POST with its header, from the page's own
// origin) in the webview they were answered to: not to another webview, not to another request of
// the page itself, nor to a frame of another origin in that page however it loads the URL; none of
// those uses the token up.
TEST(PlatformCommands, AnswersBytesOnceAndOnlyToTheBridgesFetchInThePageThatAsked) {
  auto asking = loaded("quibel-editor-bytes");
  auto other = loaded("quibel-editor-other");
  const std::string token = hold_bytes("quibel-editor-bytes", "the bytes");
  EXPECT_EQ(fetched_in(*other, token), json::array({404, ""}));
  EXPECT_EQ(fetched_in(*asking, token, "GET"), json::array({404, ""}));
  EXPECT_EQ(fetched_in(*asking, token, "POST"), json::array({404, ""}));  // without the bridge's header

  // The same frame from another scheme of the shell's web context and from a loopback web server.
  httplib::Server server;
  server.set_keep_alive_timeout(1);
  server.Get("/taker.html", [](const httplib::Request&, httplib::Response& r) { r.set_content(kTakerFrame, "text/html"); });
  quibel::devserver::ServerThread serving(server);
  harness::set_page("other", "/taker.html", kTakerFrame);
  harness::evaluate(**asking, "window.addEventListener('message', function (e) { report('taken', e.data); });");
  const std::vector<std::string> ways = {"script", "img", "get", "post", "noCors", "header", "noCorsHeader"};
  const std::string frames[] = {"other://localhost/taker.html",
                                "http://127.0.0.1:" + std::to_string(serving.port()) + "/taker.html"};
  for (const auto& frame : frames) {
    SCOPED_TRACE(frame);
    json tokens;
    for (const auto& way : ways) tokens[way] = hold_bytes("quibel-editor-bytes", "bytes by " + way);
    harness::evaluate(**asking, "var f = document.createElement('iframe'); f.src = " +
                                    json(frame + "#" + tokens.dump()).dump() + "; document.body.appendChild(f);");
    const json taken = harness::wait_report("taken");
    EXPECT_EQ(taken[0], "error") << taken.dump();  // the script
    EXPECT_EQ(taken[1], "error") << taken.dump();  // the image
    for (std::size_t i = 2; i < ways.size(); ++i) EXPECT_NE(taken[i], 200) << ways[i] << ": " << taken.dump();
    // Every token is still there for the page's own fetch.
    for (const auto& way : ways) EXPECT_EQ(fetched_in(*asking, tokens[way]), json::array({200, "bytes by " + way})) << way;
  }

  EXPECT_EQ(fetched_in(*asking, token), json::array({200, "the bytes"}));
  EXPECT_EQ(fetched_in(*asking, token), json::array({404, ""}));
  EXPECT_EQ(fetched_in(*asking, "0123"), json::array({404, ""}));
}

// An answer goes a piece at a time, each piece once and only when its turn has come; the bytes go
// with the last piece. A request for any other piece leaves the token for its page.
TEST(PlatformCommands, AnswersBytesAPieceAtATimeInOrder) {
  auto w = loaded("quibel-editor-pieces");
  const std::string token = hold_bytes("quibel-editor-pieces", std::string(host::kBytesPiece, 'a') + "bc");
  struct Case {
    const char* piece;
    int status;
    std::size_t length;
  } cases[] = {
      {"", 404, 0},  {"1", 404, 0},   {"+0", 404, 0}, {"-0", 404, 0}, {"0x", 404, 0},
      {"0", 200, host::kBytesPiece},  {"0", 404, 0},  {"2", 404, 0},  {"1", 200, 2},  {"1", 404, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("piece \"") + c.piece + "\"");
    const json got = fetched_in(*w, token, "bridge", c.piece);
    ASSERT_TRUE(got.is_array()) << got;
    EXPECT_EQ(got[0], c.status);
    EXPECT_EQ(got[1].get<std::string>().size(), c.length);
  }
}

// While a page of one window fetches the pieces of a large read, the synchronous commands of
// another window are answered: one sent once the first piece has gone is answered, and its page
// has the answer, before the last piece has gone.
TEST(PlatformCommands, AnotherWindowIsAnsweredWhileALargeReadIsDelivered) {
  const fs::path picked = home / "delivered";
  fs::create_directories(picked);
  constexpr std::size_t kSize = std::size_t{64} << 20;
  {
    std::ofstream out(picked / "large.bin", std::ios::binary);
    const std::string piece(std::size_t{1} << 20, 'q');
    for (std::size_t at = 0; at < kSize; at += piece.size()) {
      out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    }
  }
  auto scope = harness::app().state<host::FsScope>();
  ASSERT_TRUE(scope);
  scope->allow_directory(picked.string(), false);
  auto reader = loaded("quibel-editor-reader");
  auto asker = loaded("quibel-editor-asker");
  WebKitWebView* reading = nullptr;
  harness::run_on_main([&] {
    auto window = std::static_pointer_cast<host::gtk::GtkWebWindow>(harness::app().window("quibel-editor-reader"));
    reading = window->webview();
  });
  harness::evaluate(**reader, "void call('fs.read_file', { path: " + json((picked / "large.bin").string()).dump() +
                                  " }).then(function (r) { report('read', r.ok ? r.ok.length : r); });");
  ASSERT_TRUE(harness::on_main_eventually([&] { return gtk_app().byte_channel().fetching(reading); }));
  EXPECT_EQ(call_from(*asker, "window.title"), ok("title of quibel-editor-asker"));
  bool still = false;
  harness::run_on_main([&] { still = gtk_app().byte_channel().fetching(reading); });
  EXPECT_TRUE(still) << "the read's last piece went before the other window had its answer";
  EXPECT_EQ(harness::wait_report("read"), kSize);
  fs::remove_all(picked);
}

// Bytes no page fetched go when their time is up.
TEST(PlatformCommands, BytesNotFetchedInTimeAreLetGo) {
  auto w = loaded("quibel-editor-expiry");
  std::optional<host::gtk::ByteChannel> channel;
  std::atomic<bool> gone{false};
  harness::run_on_main([&] {
    channel.emplace(std::chrono::milliseconds(50));
    auto window = std::static_pointer_cast<host::gtk::GtkWebWindow>(harness::app().window("quibel-editor-expiry"));
    host::GBytesPtr bytes(g_bytes_new_with_free_func(
        "x", 1, [](gpointer flag) { static_cast<std::atomic<bool>*>(flag)->store(true); }, &gone));
    (void)channel->hold(window, std::move(bytes));
  });
  EXPECT_TRUE(quibel::test::eventually([&] { return gone.load(); }));
  harness::run_on_main([&] { channel.reset(); });
}

// A page that stops fetching its answers' bytes holds no more than the bounds of its webview: a read
// beyond them is refused with a clear error, and what it held goes when it navigates or closes.
TEST(PlatformCommands, UnfetchedByteAnswersAreBoundedAndGoWithTheirPage) {
  const fs::path picked = home / "bounded";
  fs::create_directories(picked);
  std::ofstream(picked / "small.bin") << "abc";
  auto scope = harness::app().state<host::FsScope>();
  ASSERT_TRUE(scope);
  scope->allow_directory(picked.string(), false);
  const json read = {{"path", (picked / "small.bin").string()}};
  using Channel = host::gtk::ByteChannel;
  // Memory that is never touched, lent to the answers: a bound of many MiB costs the test nothing.
  const std::unique_ptr<char[]> lent(new char[Channel::kMaxHeldBytes]);
  // What stands unfetched in the webview before its page reads: that many answers of that size.
  struct Case {
    const char* name;
    std::size_t answers;
    std::size_t size;
  } cases[] = {
      {"as many answers as a webview may hold", Channel::kMaxHeldAnswers, 1},
      {"as many bytes as a webview may hold", 1, Channel::kMaxHeldBytes},
  };
  const std::string label = "quibel-editor-bounded";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<std::size_t> gone{0};
    auto fill = [&] {
      for (std::size_t i = 0; i < c.answers; ++i) {
        host::GBytesPtr bytes(g_bytes_new_with_free_func(
            lent.get(), c.size, [](gpointer n) { ++*static_cast<std::atomic<std::size_t>*>(n); }, &gone));
        ASSERT_TRUE(try_hold(label, std::move(bytes)));
      }
    };
    auto w = loaded(label);
    fill();
    EXPECT_EQ(call_from(*w, "fs.read_file", read),
              failed(fmt::format("the page has not fetched the bytes of {} earlier answers ({} bytes) yet: no more are "
                                 "held for it until it has (at most 256 answers and 256 MiB at once)",
                                 c.answers, c.answers * c.size)));
    // Another document in the webview: by the time it runs, what the old one held has gone.
    harness::evaluate(**w, "location.href = 'app://localhost/" + label + ".html?next'");
    harness::wait_report("loaded:" + label);
    EXPECT_EQ(gone.load(), c.answers);
    EXPECT_EQ(call_from(*w, "fs.read_file", read), ok({97, 98, 99}));
    // And when the window closes.
    fill();
    w.reset();
    ASSERT_TRUE(quibel::test::eventually([&] { return harness::app().window(label) == nullptr; }));
    harness::run_on_main([] {});
    EXPECT_EQ(gone.load(), 2 * c.answers);
  }
  fs::remove_all(picked);
}

// A page that replaces the builtins the bridge script uses, as a page breaking it would, still
// gets its bytes: the script took its own before the page ran.
TEST(PlatformCommands, APageThatReplacesBuiltinsStillGetsItsBytes) {
  const fs::path picked = home / "builtins";
  fs::create_directories(picked);
  std::ofstream(picked / "small.bin") << "abc";
  auto scope = harness::app().state<host::FsScope>();
  ASSERT_TRUE(scope);
  scope->allow_directory(picked.string(), false);
  json out = run_in("quibel-editor-builtins", R"JS(
    var path = )JS" + json((picked / "small.bin").string()).dump() + R"JS(;
    var then = Promise.prototype.then;
    String.prototype.slice = function () { return "0123"; };
    String.prototype.charCodeAt = function () { return 0; };
    String.prototype.indexOf = function () { return -1; };
    Response.prototype.arrayBuffer = function () { return new Promise(function () {}); };
    Object.defineProperty(Response.prototype, "ok", { get: function () { return false; } });
    Object.defineProperty(ArrayBuffer.prototype, "byteLength", { get: function () { return 0; } });
    Array.prototype.fill = function () { return this; };
    Object.prototype.signal = AbortSignal.abort();
    window.Uint8Array = function () { return []; };
    window.String = function () { return "no_such_command"; };
    window.Number = function () { return 0; };
    var bytes = await call("fs.read_file", { path: path });
    delete Object.prototype.signal;
    return bytes;
  )JS");
  EXPECT_EQ(out, ok({97, 98, 99}));
  fs::remove_all(picked);
}

}  // namespace

int main(int argc, char** argv) { return platform_test::run(argc, argv); }
