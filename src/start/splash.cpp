#include "start/splash.hpp"

#include <fmt/format.h>

#include "support/text.hpp"

namespace quibel::splash {
namespace {

constexpr const char* kLabel = "splash";

// Text that is not UTF-8 (from the system or a server) repaired, else the text itself.
std::string_view as_utf8(std::string_view text, std::string& repaired) {
  if (support::is_valid_utf8(text)) return text;
  repaired = support::lossy_utf8(text);
  return repaired;
}

}  // namespace

std::string escape_js_string(std::string_view text) {
  std::string repaired;
  text = as_utf8(text, repaired);
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  // Every byte that needs an escape is ASCII, and valid UTF-8 never uses ASCII bytes inside a
  // longer character: going byte by byte leaves every other character whole.
  for (const char c : text) {
    switch (c) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20)
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        else
          out += c;
    }
  }
  out += '"';
  return out;
}

void WebviewSplash::eval(const std::string& script) const {
  // Gone after a successful boot closed it.
  if (auto window = app_.window(kLabel)) window->evaluate_script(script);
}

void WebviewSplash::set_status(std::string_view text) {
  eval("window.__QUIBEL_SPLASH_API__?.setStatus(" + escape_js_string(text) + ")");
}

void WebviewSplash::set_progress(std::uint8_t percent) {
  eval(fmt::format("window.__QUIBEL_SPLASH_API__?.setProgress({})", static_cast<unsigned>(percent)));
}

void WebviewSplash::set_error(std::string_view text) {
  std::string repaired;
  text = as_utf8(text, repaired);
  const std::string script = "window.__QUIBEL_SPLASH_API__?.setError(" + escape_js_string(text) + ")";
  if (auto window = app_.window(kLabel)) {
    // A boot can fail before the page has run its script, which would drop the message and leave
    // no Retry button: the page is given the error again once it has loaded. Set first, so that a
    // load between the two cannot slip through.
    window->on_page_load([weak = std::weak_ptr<host::Window>(window), script](const std::string&) {
      if (auto w = weak.lock()) w->evaluate_script(script);
    });
    window->evaluate_script(script);
  }
  app_.emit("splash:error", host::Json(std::string(text)));
}

}  // namespace quibel::splash
