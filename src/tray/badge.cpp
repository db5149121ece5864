#include "tray/badge.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "i18n/i18n.hpp"
#include "packaged/config.hpp"
#include "packaged/embedded.hpp"

namespace quibel::tray {
namespace {

static_assert(packaged::detail::kDefaultWindowIconSide == TrayImages::kSide,
              "the tray image is the product's mark, which the badge positions need at 32 x 32");

constexpr float kCentreColumn = 25.0f;
constexpr float kCentreRow = 7.0f;

struct Disc {
  std::uint32_t color;  // red in the lowest byte
  float radius;
};
// White first, then the red dot inside it: a white ring stays around the dot.
constexpr std::array<Disc, 2> kBadge{{{0xFFFFFF, 5.8f}, {0x2143F4, 4.5f}}};

std::uint8_t to_byte(float value) {
  return static_cast<std::uint8_t>(std::min(std::round(value), 255.0f));  // halves away from zero
}

}  // namespace

host::Icon TrayImages::icon(bool badged_image) const {
  const auto& pixels = badged_image ? badged : plain;
  return host::Icon{kSide, kSide, pixels};
}

TrayImages tray_images() {
  const auto mark = packaged::config().default_window_icon.pixels;
  TrayImages images{{mark.begin(), mark.end()}, {mark.begin(), mark.end()}};
  for (const auto& disc : kBadge) {
    draw_antialiased_circle(images.badged, TrayImages::kSide, TrayImages::kSide, disc.color, disc.radius);
  }
  return images;
}

void draw_antialiased_circle(std::span<std::uint8_t> rgba, std::uint32_t width, std::uint32_t height,
                             std::uint32_t color, float radius) {
  const std::uint64_t pixels = static_cast<std::uint64_t>(width) * height;  // no overflow from two 32-bit factors
  if (pixels > std::numeric_limits<std::size_t>::max() / 4 || rgba.size() != pixels * 4) return;
  const std::array<float, 3> source{static_cast<float>(color & 0xFF) / 255.0f,
                                    static_cast<float>((color >> 8) & 0xFF) / 255.0f,
                                    static_cast<float>((color >> 16) & 0xFF) / 255.0f};
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const float dy = static_cast<float>(y) - kCentreRow;
      const float dx = static_cast<float>(x) - kCentreColumn;
      const float d = std::sqrt(dy * dy + dx * dx);
      const float c = std::clamp(radius + 0.5f - d, 0.0f, 1.0f);
      if (c <= 0.0f) continue;
      std::uint8_t* px = &rgba[(static_cast<std::size_t>(y) * width + x) * 4];
      const float a = static_cast<float>(px[3]) / 255.0f;
      const float o = c + (1.0f - c) * a;  // at least c, so never 0 here
      for (std::size_t i = 0; i < 3; ++i) {
        const float p = static_cast<float>(px[i]) / 255.0f;
        px[i] = to_byte(((source[i] * c + (1.0f - c) * (a * p)) / o) * 255.0f);
      }
      px[3] = to_byte(o * 255.0f);
    }
  }
}

std::optional<std::string> dock_badge_label(std::int64_t count) {
  if (count <= 0) return std::nullopt;
  if (count >= 100) return "99+";
  return std::to_string(count);
}

}  // namespace quibel::tray
