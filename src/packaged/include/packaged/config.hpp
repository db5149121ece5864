// The packaged configuration: everything fixed about this application at build time, compiled in as
// constants and shared read-only by every thread.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace quibel::packaged {

struct Identity {
  std::string_view product_name;
  std::string_view version;
  std::string_view identifier;  // names the application folders, the keychain service, notification keys
  std::string_view description;
  std::span<const std::string_view> authors;
  std::string_view package_name;
};

// A window the shell creates itself at start; anything not listed keeps the window defaults
// (visible, focusable, closable, no minimum or maximum size, no fixed position).
struct WindowConfig {
  std::string_view label;
  std::string_view url;
  std::string_view title;
  int width;
  int height;
  bool centered;
  bool resizable;
  bool decorated;
  bool create_at_start;
  bool visible;
  bool focused;
};

// Straight RGBA, 8 bits per channel, rows top to bottom.
struct RgbaImage {
  int width;
  int height;
  std::span<const std::uint8_t> pixels;
};

struct UpdaterConfig {
  std::span<const std::string_view> endpoints;
  std::string_view pubkey;  // Base64 of a minisign public-key file
};

struct PackagedConfig {
  Identity identity;
  std::span<const WindowConfig> windows;
  bool dev_build;
  std::string_view csp;      // the packaged policy
  std::string_view dev_csp;  // the development policy; a release build has only the packaged one
  std::string_view dev_url;
  std::string_view frontend_dist;             // relative to the configuration folder
  std::span<const std::string_view> icons;    // bundle icons, relative to the configuration folder
  RgbaImage default_window_icon;
  std::span<const std::string_view> deep_link_schemes;
  UpdaterConfig updater;
};

const PackagedConfig& config();

}  // namespace quibel::packaged
