#include "byte_channel.hpp"

#include <libsoup/soup.h>

#include "gtk_app.hpp"
#include "host/bridge_protocol.hpp"
#include "host/guard.hpp"
#include "host/origin.hpp"
#include "support/text.hpp"
#include "webkit_scheme.hpp"

namespace host::gtk {
namespace {

constexpr const char* kTarget = "quibel_desktop::bytes";

// Whether the page asking is the top document of one of the shell's own pages in the webview the
// bytes are for, and asks from its own origin: a frame of another origin, or another site the
// webview has gone to, asks in vain.
bool may_fetch(WebKitURISchemeRequest* request, WebKitWebView* owner) {
  WebKitWebView* asking = webkit_uri_scheme_request_get_web_view(request);
  if (owner == nullptr || asking != owner) return false;
  const char* page = webkit_web_view_get_uri(owner);
  const PageUrl target(webkit_uri_scheme_request_get_uri(request));
  if (page == nullptr || !PageUrl(page).same_origin(target)) return false;
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* origin = headers != nullptr ? soup_message_headers_get_one(headers, "Origin") : nullptr;
  return origin == nullptr || PageUrl(origin).same_origin(target);
}

void finish(WebKitURISchemeRequest* request, int status, GBytesPtr bytes) {
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
  SchemeResponse meta;
  meta.status = status;
  meta.content_type = "application/octet-stream";
  // Read once: no cache of the web engine keeps a copy.
  meta.headers = {{"Content-Type", meta.content_type}, {"Cache-Control", "no-store"}};
  finish_request(request, meta, stream.get(), static_cast<gint64>(g_bytes_get_size(bytes.get())));
}

}  // namespace

std::optional<std::string> ByteChannel::hold(const std::shared_ptr<GtkWebWindow>& window, GBytesPtr bytes) {
  auto token = quibel::support::random_hex(16);
  if (!token) return std::nullopt;
  GSourcePtr expiry(g_timeout_source_new(static_cast<guint>(lifetime_.count())));
  g_source_set_callback(expiry.get(), on_expired, new Expiry{this, *token},
                        [](gpointer p) { delete static_cast<Expiry*>(p); });
  g_source_attach(expiry.get(), nullptr);
  held_.insert_or_assign(*token, Held{window, std::move(bytes), std::move(expiry)});
  return token;
}

bool ByteChannel::serve(WebKitURISchemeRequest* request) {
  const char* raw = webkit_uri_scheme_request_get_path(request);
  const std::string_view path = raw != nullptr ? raw : "";
  if (!path.starts_with(kBytesPath)) return false;
  auto it = held_.find(path.substr(kBytesPath.size()));
  const auto window = it != held_.end() ? it->second.window.lock() : nullptr;
  if (!window || !may_fetch(request, window->webview())) {
    finish(request, 404, GBytesPtr(g_bytes_new_static("", 0)));
    return true;
  }
  GBytesPtr bytes = std::move(it->second.bytes);
  held_.erase(it);
  finish(request, 200, std::move(bytes));
  return true;
}

gboolean ByteChannel::on_expired(gpointer data) {
  const auto* expiry = static_cast<const Expiry*>(data);
  (void)guarded(kTarget, "byte token expiry", [expiry] {
    // The entry owns this source: the token is copied before it goes.
    const std::string token = expiry->token;
    expiry->channel->held_.erase(token);
  });
  return G_SOURCE_REMOVE;
}

}  // namespace host::gtk
