// The splash page driven from native code: each report becomes one script call on the page's
// window.__QUIBEL_SPLASH_API__ in the window "splash", posted to the main thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "boot/boot.hpp"
#include "host/app.hpp"

namespace quibel::splash {

// Safe to use from several threads at once.
class WebviewSplash final : public boot::SplashController {
 public:
  explicit WebviewSplash(host::App& app);

  // The boot reports before the page has run its script, which drops the call: the latest status,
  // progress and error are shown again once the page has loaded.
  void set_status(std::string_view text) override;
  void set_progress(std::uint8_t percent) override;
  // Also announces the text to every page as "splash:error".
  void set_error(std::string_view text) override;

 private:
  // What the page was last told, shared with the window's page-load handler, which may outlive
  // this object.
  struct Shown;

  // Remembers `script` as the latest of its kind, then evaluates it in the splash window while that
  // exists (a successful boot closes it); a failure is dropped.
  void show(std::optional<std::string> Shown::*kind, std::string script);

  host::App& app_;
  std::shared_ptr<Shown> shown_;
};

}  // namespace quibel::splash
