// Bare WebKitGTK opening a web client page: the files of FOLDER served on the scheme app://localhost
// (secure and CORS-enabled, as the shell registers its own), PAGE loaded in a 1280 by 800 window, and
// window.__QUIBEL_IPC__.invoke posting to a raw script message handler, which answers null. Prints
// "window mapped after N ms" to standard error when the X server has mapped the window, "first
// message after N ms" at the page's first message, and runs on until ended.
// Usage: bare_webkit_page FOLDER PAGE   (PAGE for example workspace-picker.html)
#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>

#include "bare_webkit.hpp"

namespace {

namespace fs = std::filesystem;

fs::path folder;
bool seen_first = false;

constexpr const char* kBridge = R"(window.__QUIBEL_IPC__ = {
  invoke: function (command, args) {
    return window.webkit.messageHandlers.bench.postMessage({ command: command, args: args === undefined ? null : args });
  }
};)";

void fail(WebKitURISchemeRequest* request, const char* why) {
  host::GErrorPtr error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, why));
  webkit_uri_scheme_request_finish_error(request, error.get());
}

// The file below the folder that the request names; its type guessed as GIO guesses a file's.
void serve(WebKitURISchemeRequest* request, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  const fs::path file = fs::weakly_canonical(folder / fs::path(path != nullptr ? path : "/").relative_path());
  if (file.string().rfind(folder.string() + "/", 0) != 0) return fail(request, "outside the folder");
  gchar* bytes = nullptr;
  gsize length = 0;
  if (!g_file_get_contents(file.c_str(), &bytes, &length, nullptr)) return fail(request, "not found");
  host::GCharPtr type(g_content_type_guess(file.c_str(), reinterpret_cast<const guchar*>(bytes), length, nullptr));
  host::GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_data(bytes, static_cast<gssize>(length), g_free));
  webkit_uri_scheme_request_finish(request, stream.get(), static_cast<gint64>(length), type.get());
}

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer) {
  if (!seen_first) {
    seen_first = true;
    std::fprintf(stderr, "first message after %.1f ms\n", bench::ms_since_process_start());
  }
  bench::reply_null(reply, message);
  return TRUE;
}

gboolean on_map(GtkWidget*, GdkEvent*, gpointer) {
  static bool seen = false;
  if (!std::exchange(seen, true)) std::fprintf(stderr, "window mapped after %.1f ms\n", bench::ms_since_process_start());
  return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bare_webkit_page FOLDER PAGE\n");
    return 2;
  }
  folder = fs::canonical(argv[1]);
  gtk_init(nullptr, nullptr);
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, "app", serve, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "app");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "app");

  WebKitWebView* view = bench::open_bare_window("bench", on_message, nullptr, 1280, 800);
  g_signal_connect(gtk_widget_get_toplevel(GTK_WIDGET(view)), "map-event", G_CALLBACK(on_map), nullptr);
  WebKitUserScript* bridge = webkit_user_script_new(kBridge, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view), bridge);
  webkit_user_script_unref(bridge);
  const std::string url = std::string("app://localhost/") + argv[2];
  webkit_web_view_load_uri(view, url.c_str());
  gtk_main();
  return 0;
}
