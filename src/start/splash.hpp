// The splash page driven from native code: each report becomes one script call on the page's
// window.__QUIBEL_SPLASH_API__ in the window "splash", posted to the main thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "start/boot.hpp"
#include "host/app.hpp"

namespace quibel::splash {

// `text` as a double-quoted script string literal, also valid JSON. Bytes that are not UTF-8 become
// U+FFFD first, so no text can break the script it goes into.
std::string escape_js_string(std::string_view text);

// Remembers nothing it has shown; safe to use from several threads at once.
class WebviewSplash final : public boot::SplashController {
 public:
  explicit WebviewSplash(host::App& app) : app_(app) {}

  // Evaluates `script` in the splash window while it exists; a failure is dropped.
  void eval(const std::string& script) const;

  void set_status(std::string_view text) override;
  void set_progress(std::uint8_t percent) override;
  // Also announces the text to every page as "splash:error". The page shows it again after a load
  // that ends after this call, since the boot ends with it.
  void set_error(std::string_view text) override;

 private:
  host::App& app_;
};

}  // namespace quibel::splash
