#include "byte_channel.hpp"

#include <fmt/format.h>
#include <libsoup/soup.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "gtk_app.hpp"
#include "host/core/bridge_protocol.hpp"
#include "host/core/glib_closure.hpp"
#include "host/core/origin.hpp"
#include "support/text.hpp"
#include "webkit_scheme.hpp"

namespace host::gtk {
namespace {

constexpr const char* kTarget = "quibel_desktop::bytes";

// Whether `request` is the bridge script's own fetch, in the webview the bytes are for, while it
// shows one of the shell's own pages of the request's origin: a POST with the bridge's header and
// no Origin of another site. A document of another origin cannot send that: its <script>, <img>
// and other loads are GETs without the header; a fetch of its own drops the header in "no-cors"
// mode, and in "cors" mode carries its own Origin.
bool may_fetch(WebKitURISchemeRequest* request, WebKitWebView* owner) {
  if (webkit_uri_scheme_request_get_web_view(request) != owner) return false;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  if (method == nullptr || std::strcmp(method, "POST") != 0) return false;
  const char* page = webkit_web_view_get_uri(owner);
  const PageUrl target(webkit_uri_scheme_request_get_uri(request));
  if (page == nullptr || !PageUrl(page).same_origin(target)) return false;
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  if (headers == nullptr) return false;
  const char* mark = soup_message_headers_get_one(headers, kBytesHeader.data());
  if (mark == nullptr || kBytesHeaderValue != mark) return false;
  // WebKit sends no Origin with a same-origin request.
  const char* origin = soup_message_headers_get_one(headers, "Origin");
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

ByteChannel::~ByteChannel() {
  for (const auto& [view, v] : views_) {
    g_signal_handler_disconnect(view, v.committed);
    g_signal_handler_disconnect(view, v.destroyed);
  }
}

quibel::Result<std::string, std::string> ByteChannel::hold(const std::shared_ptr<GtkWebWindow>& window,
                                                           GBytesPtr bytes) {
  WebKitWebView* view = window->webview();
  const std::size_t size = g_bytes_get_size(bytes.get());
  const auto known = views_.find(view);
  const View held = known != views_.end() ? known->second : View{};
  if (held.answers >= kMaxHeldAnswers || size > kMaxHeldBytes - held.bytes) {
    return quibel::err(fmt::format("the page has not fetched the bytes of {} earlier answers ({} bytes) yet: no more "
                                   "are held for it until it has (at most {} answers and {} MiB at once)",
                                   held.answers, held.bytes, kMaxHeldAnswers, kMaxHeldBytes >> 20));
  }
  auto token = quibel::support::random_hex(16);
  if (!token) return quibel::err(std::string("no random source for the answer's bytes"));
  View& v = views_[view];
  if (known == views_.end()) {
    v.committed = g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
    v.destroyed = g_signal_connect(view, "destroy", G_CALLBACK(on_destroy), this);
  }
  v.bytes += size;
  ++v.answers;
  GSourcePtr expiry(g_timeout_source_new(static_cast<guint>(lifetime_.count())));
  auto expired = callback<gboolean()>(kTarget, "byte token expiry", [this, name = *token] {
    // The entry owns this source: what it names is copied before it goes.
    const std::string copied = name;
    if (auto it = held_.find(copied); it != held_.end()) (void)take(it);
    return G_SOURCE_REMOVE;
  });
  g_source_set_callback(expiry.get(), expired.call, expired.data, expired.destroy);
  g_source_attach(expiry.get(), nullptr);
  held_.insert_or_assign(*token, Held{view, std::move(bytes), std::move(expiry)});
  return std::move(*token);
}

bool ByteChannel::serve(WebKitURISchemeRequest* request) {
  const char* raw = webkit_uri_scheme_request_get_path(request);
  const std::string_view path = raw != nullptr ? raw : "";
  if (!path.starts_with(kBytesPath)) return false;
  // TOKEN/PIECE
  const std::string_view name = path.substr(kBytesPath.size());
  const std::size_t slash = name.find('/');
  const std::string_view number = slash == std::string_view::npos ? std::string_view{} : name.substr(slash + 1);
  std::size_t piece = 0;
  const auto [end, failed] = std::from_chars(number.data(), number.data() + number.size(), piece);
  auto it = held_.find(name.substr(0, slash));
  if (number.empty() || failed != std::errc{} || end != number.data() + number.size() || it == held_.end() ||
      piece != it->second.sent / kBytesPiece || !may_fetch(request, it->second.view)) {
    finish(request, 404, GBytesPtr(g_bytes_new_static("", 0)));
    return true;
  }
  Held& held = it->second;
  const std::size_t size = g_bytes_get_size(held.bytes.get());
  const std::size_t count = std::min(kBytesPiece, size - held.sent);
  // A view of the held bytes, no copy: they stay until WebKit has read the last piece.
  GBytesPtr part(g_bytes_new_from_bytes(held.bytes.get(), held.sent, count));
  held.sent += count;
  if (held.sent == size) (void)take(it);
  finish(request, 200, std::move(part));
  return true;
}

bool ByteChannel::fetching(WebKitWebView* view) const {
  return std::any_of(held_.begin(), held_.end(),
                     [view](const auto& entry) { return entry.second.view == view && entry.second.sent > 0; });
}

GBytesPtr ByteChannel::take(HeldMap::iterator it) {
  WebKitWebView* view = it->second.view;
  GBytesPtr bytes = std::move(it->second.bytes);
  held_.erase(it);
  View& v = views_.at(view);
  v.bytes -= g_bytes_get_size(bytes.get());
  if (--v.answers == 0) release_all(view);
  return bytes;
}

void ByteChannel::release_all(WebKitWebView* view) {
  auto v = views_.find(view);
  if (v == views_.end()) return;
  g_signal_handler_disconnect(view, v->second.committed);
  g_signal_handler_disconnect(view, v->second.destroyed);
  views_.erase(v);
  std::erase_if(held_, [view](const auto& entry) { return entry.second.view == view; });
}

void ByteChannel::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
  // Another document has taken the page's place: nothing of the old one's is fetched now.
  if (event != WEBKIT_LOAD_COMMITTED) return;
  (void)guarded(kTarget, "byte answers of a page gone", [&] { static_cast<ByteChannel*>(self)->release_all(view); });
}

void ByteChannel::on_destroy(GtkWidget* view, gpointer self) {
  (void)guarded(kTarget, "byte answers of a webview gone",
                [&] { static_cast<ByteChannel*>(self)->release_all(WEBKIT_WEB_VIEW(view)); });
}

}  // namespace host::gtk
