// The unread badge's drawing: the tray image with and without its red dot, and the launcher badge's
// label. The tray (tray/tray.hpp) shows them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "host/app.hpp"

namespace quibel::tray {

// The tray image and its badged copy, drawn once. Straight RGBA, 32 x 32: the dot's place is fixed.
struct TrayImages {
  static constexpr int kSide = 32;
  std::vector<std::uint8_t> plain;
  std::vector<std::uint8_t> badged;
  host::Icon icon(bool badged_image) const;
};
TrayImages tray_images();

// Composites an anti-aliased disc centred on column 25, row 7 over a straight-alpha RGBA buffer of
// width x height pixels, in single precision. `color` holds red in its lowest byte. A buffer of
// another size than width x height x 4 bytes is left alone.
void draw_antialiased_circle(std::span<std::uint8_t> rgba, std::uint32_t width, std::uint32_t height,
                             std::uint32_t color, float radius);

// The launcher badge: none for 0, the digits up to 99, then "99+".
std::optional<std::string> dock_badge_label(std::int64_t count);

}  // namespace quibel::tray
