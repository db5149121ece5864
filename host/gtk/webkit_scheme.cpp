/*
 * Serves a custom URI scheme for WebKit: register_scheme installs a callback, on the main thread,
 * that offers each request first to the ByteChannel and otherwise converts it to a SchemeRequest
 * for the SchemeHandler. The handler's SchemeResponse becomes a WebKit response whose body streams
 * either from a file descriptor it hands over or from an in-memory string. Both steps run guarded,
 * and when the first fails a second guarded step answers with a 500, so the failure still gets an
 * answer. The scheme is also registered with WebKit as secure and CORS-enabled.
 */
#include "webkit_scheme.hpp"

#include <gio/gunixinputstream.h>
#include <libsoup/soup.h>

#include "host/core/glib_closure.hpp"
#include "host/core/thread_check.hpp"
#include "host/guard.hpp"

namespace host::gtk {
namespace {

constexpr const char* kTarget = "quibel_desktop::scheme";
// Bodies are read up to 64 MiB.
constexpr gsize kMaxRequestBody = 64u << 20;

SchemeRequest to_request(WebKitURISchemeRequest* request) {
  SchemeRequest out;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  // A missing method is taken as GET and a missing path as "/".
  out.method = method != nullptr ? method : "GET";
  out.url = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  out.path = path != nullptr ? path : "/";
  if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request)) {
    SoupMessageHeadersIter it;
    soup_message_headers_iter_init(&it, h);
    const char* name;
    const char* value;
    while (soup_message_headers_iter_next(&it, &name, &value)) out.headers.emplace_back(name, value);
  }
  if (GObjectPtr<GInputStream> body(webkit_uri_scheme_request_get_http_body(request)); body) {
    // Request bodies are the page's own small POSTs; read them here, bounded.
    char buf[16384];
    gssize n;
    // The size check comes before each append, so a body can end up to one 16 KiB buffer past the
    // cap; a read error ends the loop with what was read so far.
    while ((n = g_input_stream_read(body.get(), buf, sizeof buf, nullptr, nullptr)) > 0 &&
           out.body.size() < kMaxRequestBody) {
      out.body.append(buf, static_cast<size_t>(n));
    }
  }
  return out;
}

}  // namespace

void finish_request(WebKitURISchemeRequest* request, const SchemeResponse& response, GInputStream* body, gint64 length) {
  GObjectPtr<WebKitURISchemeResponse> r(webkit_uri_scheme_response_new(body, length));
  webkit_uri_scheme_response_set_status(r.get(), static_cast<guint>(response.status), nullptr);
  if (!response.content_type.empty()) {
    // WebKit records the bare MIME type; parameters such as the charset travel in the headers.
    std::string mime = response.content_type.substr(0, response.content_type.find(';'));
    webkit_uri_scheme_response_set_content_type(r.get(), mime.c_str());
  }
  if (!response.headers.empty()) {
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : response.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(r.get(), headers);  // takes ownership
  }
  webkit_uri_scheme_request_finish_with_response(request, r.get());
}

namespace {

void answer(WebKitURISchemeRequest* request, SchemeResponse response) {
  GObjectPtr<GInputStream> stream;
  gint64 length = 0;
  if (auto* file = std::get_if<FileBody>(&response.body)) {
    // The stream takes the descriptor out of the FileBody and closes it when the stream is
    // finalized.
    length = static_cast<gint64>(file->size());
    stream = GObjectPtr<GInputStream>(g_unix_input_stream_new(file->release(), TRUE));
  } else {
    auto& bytes = std::get<std::string>(response.body);
    length = static_cast<gint64>(bytes.size());
    // The string is moved into the GBytes the memory stream reads from.
    GBytesPtr gb = bytes_taking(std::move(bytes));
    stream = GObjectPtr<GInputStream>(g_memory_input_stream_new_from_bytes(gb.get()));
  }
  finish_request(request, response, stream.get(), length);
}

void on_request(WebKitURISchemeRequest* request, App& app, const SchemeHandler& handler, ByteChannel& bytes) {
  // answer() and the channel finish the request as their last step, so a failure before it leaves
  // the request open. The channel's paths never reach the handler.
  if (!guarded(kTarget, "scheme handler", [&] {
        // The channel answers the requests it recognizes; only the others reach the handler.
        if (!bytes.serve(request)) answer(request, handler(app, to_request(request)));
      })) {
    // The guarded step returned true, so the request was answered.
    return;
  }
  (void)guarded(kTarget, "scheme error answer", [&] {
    SchemeResponse failed;
    failed.status = 500;
    failed.body = std::string("internal error");
    answer(request, std::move(failed));
  });
}

}  // namespace

void register_scheme(WebKitWebContext* context, const char* scheme, App& app, const SchemeHandler& handler,
                     ByteChannel& bytes) {
  QASSERT_MAIN_THREAD(app);
  // The callback holds references to app, handler and bytes, so these must outlive the scheme's
  // registration on the context.
  auto route = callback<void(WebKitURISchemeRequest*)>(
      kTarget, "scheme request",
      [&app, &handler, &bytes](WebKitURISchemeRequest* request) { on_request(request, app, handler, bytes); });
  // WebKit owns the route's data and frees it through route.destroy.
  webkit_web_context_register_uri_scheme(context, scheme, route.call, route.data, route.destroy);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
}

}  // namespace host::gtk
