// Bare WebKitGTK round trip: a raw script message handler with reply answers "ping" with null at once.
// Usage: bare_webkit_roundtrip [CALLS]
#include "bare_webkit.hpp"
#include "roundtrip_page.hpp"

namespace {

int calls = bench::kDefaultCalls;

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer) {
  if (!jsc_value_is_string(message)) {
    // A string is a ping; anything else is the page's report.
    host::GCharPtr text(jsc_value_to_json(message, 0));
    bench::print_roundtrip(nlohmann::json::parse(text ? text.get() : "null", nullptr, false), calls);
    gtk_main_quit();
  }
  bench::reply_null(reply, message);
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  calls = bench::calls_from_args(argc, argv);
  gtk_init(nullptr, nullptr);
  WebKitWebView* view = bench::open_bare_window("bench", on_message, nullptr);
  auto page = bench::roundtrip_page("function () { return window.webkit.messageHandlers.bench.postMessage(\"ping\"); }",
                                    "function (r) { window.webkit.messageHandlers.bench.postMessage(r); }", calls);
  webkit_web_view_load_html(view, page.c_str(), nullptr);
  gtk_main();
  return 0;
}
