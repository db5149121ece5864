#include "splash/splash.hpp"

#include <fmt/format.h>

#include <mutex>
#include <utility>

#include "support/text.hpp"

namespace quibel::splash {
namespace {

constexpr const char* kLabel = "splash";

}  // namespace

// The latest script of each kind, in the order a page that loads later is given them: the error
// last, since it replaces the status line.
struct WebviewSplash::Shown {
  std::mutex mutex;  // guards what follows; never held while a script is posted
  std::optional<std::string> status, progress, error;
  bool hooked = false;  // the splash window shows them again at each page load

  // Main thread, when the splash page has loaded.
  void show_again(host::Window& window) {
    std::optional<std::string> scripts[3];
    {
      std::lock_guard lock(mutex);
      scripts[0] = status;
      scripts[1] = progress;
      scripts[2] = error;
    }
    for (const auto& script : scripts)
      if (script) window.evaluate_script(*script);
  }
};

WebviewSplash::WebviewSplash(host::App& app) : app_(app), shown_(std::make_shared<Shown>()) {}

void WebviewSplash::show(std::optional<std::string> Shown::*kind, std::string script) {
  auto window = app_.window(kLabel);
  bool hook = false;
  {
    std::lock_guard lock(shown_->mutex);
    (*shown_).*kind = script;
    hook = window && !std::exchange(shown_->hooked, true);
  }
  if (!window) return;
  // Set before the script is posted: a load that ends after this report shows it again.
  if (hook) {
    window->on_page_load([shown = shown_, weak = std::weak_ptr<host::Window>(window)](const std::string&) {
      if (auto w = weak.lock()) shown->show_again(*w);
    });
  }
  window->evaluate_script(script);
}

void WebviewSplash::set_status(std::string_view text) {
  show(&Shown::status, "window.__QUIBEL_SPLASH_API__?.setStatus(" + support::js_string_literal(text) + ")");
}

void WebviewSplash::set_progress(std::uint8_t percent) {
  show(&Shown::progress, fmt::format("window.__QUIBEL_SPLASH_API__?.setProgress({})", static_cast<unsigned>(percent)));
}

void WebviewSplash::set_error(std::string_view text) {
  show(&Shown::error, "window.__QUIBEL_SPLASH_API__?.setError(" + support::js_string_literal(text) + ")");
  app_.emit("splash:error", host::Json(std::string(text)));
}

}  // namespace quibel::splash
