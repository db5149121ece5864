// The page files compiled into the shell (Brotli-compressed by the build) and the pure part of the
// page server that answers them on the shell's own scheme.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "host/scheme.hpp"
#include "support/result.hpp"

namespace quibel::packaged {

// The embedded pages live on an origin of their own (host::kEmbeddedScheme, "shell://localhost");
// "app" belongs to the downloaded bundle.
inline constexpr std::string_view kSplashPath = "/splash.html";

// Replaced in the pages' style elements by the nonce of each response.
inline constexpr std::string_view kStyleNoncePlaceholder = "__QUIBEL_STYLE_NONCE__";

struct EmbeddedFile {
  std::string_view path;          // "/splash.html"
  std::string_view content_type;  // from the extension
  std::span<const std::uint8_t> compressed;
  std::size_t size;                                  // decompressed
  std::span<const std::string_view> script_hashes;  // "'sha256-…'" of each inline script
};

std::span<const EmbeddedFile> embedded_files();
const EmbeddedFile* find_embedded(std::string_view path);
Result<std::string, std::string> decompress(const EmbeddedFile& file);

// A fresh nonce for one response: 16 random bytes in Base64.
Result<std::string, std::string> fresh_nonce();

// Answers a request for `path`: 404 for an unknown path; an HTML page gets the packaged policy
// extended by its inline-script hashes and `nonce`, which also replaces the style placeholder.
host::SchemeResponse serve_embedded(std::string_view path, std::string_view nonce);

namespace detail {
inline constexpr int kDefaultWindowIconSide = 32;
// Defined by the generated table.
extern const std::uint8_t kDefaultWindowIconRgba[kDefaultWindowIconSide * kDefaultWindowIconSide * 4];
}  // namespace detail

}  // namespace quibel::packaged
