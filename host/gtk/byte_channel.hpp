// Byte answers of the bridge, held in memory under single-use random tokens until the page that
// asked fetches them from its own origin (the bridge script does, at kBytesPath + token): WebKit
// carries them to the page as a response body, never as a script string on the main thread.
// Internal to host/gtk.
#pragma once

#include <webkit2/webkit2.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string>

#include "host/core/glib_ref.hpp"
#include "support/result.hpp"

namespace host::gtk {

class GtkWebWindow;

// Thread: main, every member.
class ByteChannel {
 public:
  // Long enough for a page busy with other work to get to its fetch; the bytes go then.
  static constexpr std::chrono::milliseconds kLifetime{30'000};
  // What the answers one webview has not fetched yet may hold at once: four of the largest files
  // a page may read, in at most this many answers.
  static constexpr std::size_t kMaxHeldBytes = std::size_t{256} << 20;
  static constexpr std::size_t kMaxHeldAnswers = 256;

  explicit ByteChannel(std::chrono::milliseconds lifetime = kLifetime) : lifetime_(lifetime) {}
  ~ByteChannel();
  ByteChannel(const ByteChannel&) = delete;
  ByteChannel& operator=(const ByteChannel&) = delete;

  // Keeps `bytes` for the page `window` shows and gives the token it may fetch them with, once,
  // within the lifetime and while that page stays. An error (the text the page is answered) when
  // the webview's answers would hold more than the bounds, or without a source of random tokens.
  quibel::Result<std::string, std::string> hold(const std::shared_ptr<GtkWebWindow>& window, GBytesPtr bytes);
  // Answers `request` when its path is the channel's, and then says true: with the next piece of
  // the bytes (kBytesPiece of them, fewer in the last) when the token is held for the webview that
  // asks, the piece asked for is that one and the request is the bridge script's own (a POST with
  // its header from the page's own origin, which only a document of that origin can send); else
  // with "not found", the token left for its page. The bytes go with their last piece. False for
  // any other path, which the channel never answers.
  bool serve(WebKitURISchemeRequest* request);
  // Whether the page of `view` is fetching an answer: some of its pieces have gone, not all.
  bool fetching(WebKitWebView* view) const;

 private:
  struct Held {
    WebKitWebView* view;
    GBytesPtr bytes;
    GSourcePtr expiry;
    std::size_t sent = 0;  // the bytes of the pieces fetched so far
  };
  // What a webview's unfetched answers hold (an answer counts whole until its last piece has
  // gone, as its memory does), and the handlers that let them go with its page.
  struct View {
    std::size_t bytes = 0;
    std::size_t answers = 0;
    gulong committed = 0;
    gulong destroyed = 0;
  };
  using HeldMap = std::map<std::string, Held, std::less<>>;

  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static void on_destroy(GtkWidget* view, gpointer self);
  // Takes one answer's bytes out of the channel.
  GBytesPtr take(HeldMap::iterator it);
  // Lets go of every answer of `view`, and of the view itself.
  void release_all(WebKitWebView* view);

  const std::chrono::milliseconds lifetime_;
  HeldMap held_;
  std::map<WebKitWebView*, View> views_;
};

}  // namespace host::gtk
