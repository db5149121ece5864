// Build-time tool: compresses the shell's page files with Brotli and writes a C++ source holding the
// table of embedded files, the SHA-256 policy hashes of each HTML page's inline scripts, and the
// default window icon as raw RGBA pixels.
//
//   quibel-embed OUTPUT.cpp ICON.png ROOT FILE...
//
// FILE is relative to ROOT and becomes the served path "/FILE".
//
// With --scripts it writes a header instead, holding each script file as a string constant of
// NAMESPACE, byte for byte, for the code that injects it into pages:
//
//   quibel-embed --scripts OUTPUT.hpp NAMESPACE ROOT NAME=FILE...
#include <brotli/encode.h>
#include <openssl/evp.h>
#include <png.h>

#include <array>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

std::optional<Bytes> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

std::optional<Bytes> brotli(const Bytes& input, bool text) {
  Bytes out(BrotliEncoderMaxCompressedSize(input.size()));
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, text ? BROTLI_MODE_TEXT : BROTLI_MODE_GENERIC,
                             input.size(), input.data(), &size, out.data())) {
    return std::nullopt;
  }
  out.resize(size);
  return out;
}

// The hash-source form of a policy: 'sha256-BASE64'.
std::string sha256_source(std::string_view text) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int digest_size = 0;
  EVP_Digest(text.data(), text.size(), digest.data(), &digest_size, EVP_sha256(), nullptr);
  std::array<unsigned char, 4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1> encoded{};
  const int length = EVP_EncodeBlock(encoded.data(), digest.data(), static_cast<int>(digest_size));
  return "'sha256-" + std::string(reinterpret_cast<const char*>(encoded.data()), static_cast<std::size_t>(length)) +
         "'";
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Hashes of the bodies of the page's <script> elements that have no src attribute, byte for byte.
std::optional<std::vector<std::string>> inline_script_hashes(std::string_view html) {
  const std::string folded = lower(html);
  std::vector<std::string> hashes;
  for (std::size_t at = folded.find("<script"); at != std::string::npos; at = folded.find("<script", at)) {
    const std::size_t tag_end = folded.find('>', at);
    const std::size_t close = tag_end == std::string::npos ? tag_end : folded.find("</script", tag_end);
    if (close == std::string::npos) return std::nullopt;
    const std::string_view tag = std::string_view(folded).substr(at, tag_end - at);
    if (tag.find(" src=") == std::string_view::npos) {
      hashes.push_back(sha256_source(html.substr(tag_end + 1, close - tag_end - 1)));
    }
    at = close;
  }
  return hashes;
}

std::optional<std::string_view> content_type(const std::filesystem::path& path) {
  const std::string ext = lower(path.extension().string());
  if (ext == ".html") return "text/html";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".png") return "image/png";
  return std::nullopt;
}

std::optional<Bytes> rgba_pixels(const std::filesystem::path& path, png_uint_32& width, png_uint_32& height) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  const auto freer = [](png_image* i) { png_image_free(i); };
  std::unique_ptr<png_image, decltype(freer)> guard(&image, freer);
  if (!png_image_begin_read_from_file(&image, path.c_str())) return std::nullopt;
  image.format = PNG_FORMAT_RGBA;
  Bytes pixels(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) return std::nullopt;
  width = image.width;
  height = image.height;
  return pixels;
}

void write_bytes(std::ostream& out, const Bytes& bytes) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out << (i % 16 == 0 ? "\n    " : " ") << static_cast<unsigned>(bytes[i]) << ',';
  }
  out << '\n';
}

int fail(const std::string& message) {
  std::fprintf(stderr, "quibel-embed: %s\n", message.c_str());
  return 1;
}

int write_output(const std::filesystem::path& output, const std::string& text) {
  std::ofstream out(output, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) {
    std::filesystem::remove(output);
    return fail("cannot write " + output.string());
  }
  return 0;
}

// A C++ string literal of `bytes`, one literal piece per line of the text. Anything but printable
// ASCII is a three-digit octal escape, which no following character can extend; "?" is escaped so no
// pair of them reads as a trigraph.
std::string string_literal(const Bytes& bytes) {
  std::string out;
  bool open = false;
  for (const unsigned char c : bytes) {
    if (!open) out += "\n    \"";
    open = c != '\n';
    if (c == '\\' || c == '"' || c == '?') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n\"";
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\%03o", c);
      out += escape;
    }
  }
  if (open) out += '"';
  return out.empty() ? " \"\"" : out;
}

int embed_scripts(int argc, char** argv) {
  if (argc < 4) return fail("usage: quibel-embed --scripts OUTPUT.hpp NAMESPACE ROOT NAME=FILE...");
  const std::filesystem::path output = argv[0];
  const std::string_view name_space = argv[1];
  const std::filesystem::path root = argv[2];
  std::ostringstream src;
  src << "// Generated by quibel-embed from script files. Do not edit.\n"
         "#pragma once\n\n#include <string_view>\n\nnamespace "
      << name_space << " {\n";
  for (int i = 3; i < argc; ++i) {
    const std::string_view pair = argv[i];
    const std::size_t equals = pair.find('=');
    if (equals == std::string_view::npos || equals == 0) return fail("not NAME=FILE: " + std::string(pair));
    const std::filesystem::path relative = pair.substr(equals + 1);
    const auto bytes = read_file(root / relative);
    if (!bytes) return fail("cannot read " + (root / relative).string());
    src << "\n// " << relative.generic_string() << "\ninline constexpr std::string_view " << pair.substr(0, equals)
        << " =" << string_literal(*bytes) << ";\n";
  }
  src << "\n}  // namespace " << name_space << "\n";
  return write_output(output, src.str());
}

int embed_pages(int argc, char** argv) {
  if (argc < 5) return fail("usage: quibel-embed OUTPUT.cpp ICON.png ROOT FILE...");
  const std::filesystem::path output = argv[1];
  const std::filesystem::path icon = argv[2];
  const std::filesystem::path root = argv[3];

  std::ostringstream src;
  src << "// Generated by quibel-embed from the shell's page files. Do not edit.\n"
         "#include \"packaged/embedded.hpp\"\n\n"
         "namespace quibel::packaged {\nnamespace {\n";
  std::ostringstream table;
  for (int i = 4; i < argc; ++i) {
    const std::filesystem::path relative = argv[i];
    const auto type = content_type(relative);
    if (!type) return fail("no content type for " + relative.string());
    const auto bytes = read_file(root / relative);
    if (!bytes) return fail("cannot read " + (root / relative).string());
    const bool html = *type == "text/html";
    const auto compressed = brotli(*bytes, html || *type == "image/svg+xml");
    if (!compressed) return fail("cannot compress " + relative.string());
    std::vector<std::string> hashes;
    if (html) {
      auto found = inline_script_hashes(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
      if (!found) return fail("unterminated script element in " + relative.string());
      hashes = std::move(*found);
    }
    const std::string n = std::to_string(i - 4);
    src << "constexpr std::uint8_t kFile" << n << "[] = {";
    write_bytes(src, *compressed);
    src << "};\n";
    if (!hashes.empty()) {
      src << "constexpr std::string_view kHashes" << n << "[] = {";
      for (const auto& h : hashes) src << '"' << h << "\", ";
      src << "};\n";
    }
    table << "    {\"/" << relative.generic_string() << "\", \"" << *type << "\", kFile" << n << ", " << bytes->size()
          << ", " << (hashes.empty() ? "{}" : "kHashes" + n) << "},\n";
  }

  png_uint_32 width = 0;
  png_uint_32 height = 0;
  const auto pixels = rgba_pixels(icon, width, height);
  if (!pixels) return fail("cannot decode " + icon.string());

  src << "constexpr EmbeddedFile kFiles[] = {\n" << table.str() << "};\n\n}  // namespace\n\n";
  src << "// " << width << " by " << height << " pixels of " << icon.filename().string() << "\n"
      << "const std::uint8_t detail::kDefaultWindowIconRgba[" << pixels->size() << "] = {";
  write_bytes(src, *pixels);
  src << "};\n\nstd::span<const EmbeddedFile> embedded_files() { return kFiles; }\n\n}  // namespace quibel::packaged\n";
  return write_output(output, src.str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--scripts") return embed_scripts(argc - 2, argv + 2);
  return embed_pages(argc, argv);
}
