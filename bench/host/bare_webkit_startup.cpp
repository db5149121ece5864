// Bare WebKitGTK start-up: from process start to the first script message of the page, which posts
// it at load. Prints "first message after N ms" to standard error and exits.
#include <cstdio>

#include "bare_webkit.hpp"

namespace {

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer) {
  std::fprintf(stderr, "first message after %.1f ms\n", bench::ms_since_process_start());
  bench::reply_null(reply, message);
  gtk_main_quit();
  return TRUE;
}

constexpr const char* kPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>bare</title></head><body>
<script>window.webkit.messageHandlers.bench.postMessage("hello").then(function () {});</script>
</body></html>)";

}  // namespace

int main() {
  gtk_init(nullptr, nullptr);
  WebKitWebView* view = bench::open_bare_window("bench", on_message, nullptr);
  webkit_web_view_load_html(view, kPage, nullptr);
  gtk_main();
  return 0;
}
