// Byte answers of the bridge, held in memory under single-use random tokens until the page that
// asked fetches them from its own origin (the bridge script does, at kBytesPath + token): WebKit
// carries them to the page as a response body, never as a script string on the main thread.
// Internal to host/gtk.
#pragma once

#include <webkit2/webkit2.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "host/core/glib_ref.hpp"

namespace host::gtk {

class GtkWebWindow;

// Thread: main, every member.
class ByteChannel {
 public:
  // Long enough for a page busy with other work to get to its fetch; the bytes go then.
  static constexpr std::chrono::milliseconds kLifetime{30'000};

  explicit ByteChannel(std::chrono::milliseconds lifetime = kLifetime) : lifetime_(lifetime) {}
  ByteChannel(const ByteChannel&) = delete;
  ByteChannel& operator=(const ByteChannel&) = delete;

  // Keeps `bytes` for the page `window` shows and gives the token it may fetch them with, once,
  // within the lifetime; none without a source of random tokens.
  std::optional<std::string> hold(const std::shared_ptr<GtkWebWindow>& window, GBytesPtr bytes);
  // Answers `request` when its path is the channel's, and then says true: with the bytes when the
  // token is held for the webview that asks, from a page of the shell's own with the request's own
  // origin; else with "not found", the token left for its page. False for any other path, which the
  // channel never answers.
  bool serve(WebKitURISchemeRequest* request);

 private:
  struct Held {
    std::weak_ptr<GtkWebWindow> window;
    GBytesPtr bytes;
    GSourcePtr expiry;
  };
  struct Expiry {
    ByteChannel* channel;
    std::string token;
  };
  static gboolean on_expired(gpointer expiry);

  const std::chrono::milliseconds lifetime_;
  std::map<std::string, Held, std::less<>> held_;
};

}  // namespace host::gtk
