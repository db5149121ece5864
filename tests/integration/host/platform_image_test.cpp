// The path and image families, and the bounds on the pictures a page may hold.

#include <algorithm>
#include <cstdint>
#include <vector>

#include "platform_fixture.hpp"
#include "host/fs_scope.hpp"

namespace {

using namespace platform_test;

// A 2 by 1 PNG: a red and a half-transparent blue pixel.
std::vector<int> png_bytes() {
  const guchar pixels[] = {255, 0, 0, 255, 0, 0, 255, 128};
  GdkPixbuf* pb = gdk_pixbuf_new_from_data(pixels, GDK_COLORSPACE_RGB, TRUE, 8, 2, 1, 8, nullptr, nullptr);
  gchar* buffer = nullptr;
  gsize size = 0;
  gdk_pixbuf_save_to_buffer(pb, &buffer, &size, "png", nullptr, nullptr);
  std::vector<int> out(buffer, buffer + size);
  for (auto& b : out) b &= 0xff;
  g_free(buffer);
  g_object_unref(pb);
  return out;
}

TEST(PlatformCommands, PathsAndImages) {
  const std::string png = json(png_bytes()).dump();
  json out = run_in("main", R"JS(
    var out = {};
    out.join = await call("path.join", { paths: ["/a/b", "../c", "./d.txt"] });
    out.normalize = await call("path.normalize", { path: "a//b/../c/." });
    out.basename = await call("path.basename", { path: "/x/report.tar.gz", ext: ".gz" });
    out.extname = await call("path.extname", { path: "/x/report.tar.gz" });
    out.noExt = await call("path.extname", { path: "/x/README" });
    out.dirname = await call("path.dirname", { path: "/x/y/z" });
    out.absolute = await call("path.is_absolute", { path: "x/y" });
    out.downloads = await call("path.resolve_directory", { directory: 7, path: "a.txt" });
    out.noFolder = await call("path.resolve_directory", { directory: 99 });
    var made = await call("image.new", { rgba: [1, 2, 3, 4], width: 1, height: 1 });
    out.made = await call("image.size", { rid: made.ok });
    out.badPixels = await call("image.new", { rgba: [1, 2, 3], width: 1, height: 1 });
    var decoded = await call("image.from_bytes", { bytes: )JS" + png + R"JS( });
    out.decodedSize = await call("image.size", { rid: decoded.ok });
    out.decoded = await call("image.rgba", { rid: decoded.ok });
    out.notImage = await call("image.from_bytes", { bytes: [1, 2, 3] });
    out.close = await call("resources.close", { rid: decoded.ok });
    out.closedAgain = await call("resources.close", { rid: decoded.ok });
    out.outside = await call("image.from_path", { path: "/etc/hostname" });
    return out;
  )JS");
  EXPECT_EQ(out["join"], ok("/a/c/d.txt"));
  EXPECT_EQ(out["normalize"], ok("a/c/"));
  EXPECT_EQ(out["basename"], ok("report.tar"));
  EXPECT_EQ(out["extname"], ok("gz"));
  EXPECT_EQ(out["noExt"], failed("path.extname: the path has no extension"));
  EXPECT_EQ(out["dirname"], ok("/x/y"));
  EXPECT_EQ(out["absolute"], ok(false));
  EXPECT_EQ(out["downloads"], ok((downloads() / "a.txt").string()));
  EXPECT_EQ(out["noFolder"], failed("base folder 99 is not available"));
  EXPECT_EQ(out["made"], ok({{"width", 1}, {"height", 1}}));
  EXPECT_EQ(out["badPixels"], failed("image.new: the pixels are not width times height RGBA values"));
  EXPECT_EQ(out["decodedSize"], ok({{"width", 2}, {"height", 1}}));
  EXPECT_EQ(out["decoded"], ok({255, 0, 0, 255, 0, 0, 255, 128}));
  EXPECT_TRUE(out["notImage"]["err"].get<std::string>().starts_with("not an image: "));
  EXPECT_EQ(out["close"], ok(nullptr));
  EXPECT_TRUE(out["closedAgain"]["err"].get<std::string>().find("is invalid") != std::string::npos);
  EXPECT_EQ(out["outside"], failed("forbidden path: /etc/hostname"));
}

// A PNG of `width` x `height` RGBA pixels that holds only its first `rows` rows (clear pixels),
// however large it says it is: a loader knows the size from its header alone.
std::vector<int> declared_png(std::uint32_t width, std::uint32_t height, std::uint32_t rows) {
  auto crc = [](const std::string& bytes) {
    std::uint32_t c = 0xffffffff;
    for (unsigned char b : bytes) {
      c ^= b;
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320 & (0 - (c & 1)));
    }
    return ~c;
  };
  auto be32 = [](std::string& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
  };
  std::string png("\x89PNG\r\n\x1a\n", 8);
  auto chunk = [&](const char* type, const std::string& data) {
    be32(png, static_cast<std::uint32_t>(data.size()));
    const std::string typed = type + data;
    png += typed;
    be32(png, crc(typed));
  };
  std::string header;
  be32(header, width);
  be32(header, height);
  header += std::string("\x08\x06\x00\x00\x00", 5);  // 8 bits, RGBA, no interlace
  chunk("IHDR", header);
  // The rows as stored (uncompressed) deflate blocks of a zlib stream.
  const std::string raw(rows * (1 + std::size_t{width} * 4), '\0');
  std::string z("\x78\x01", 2);
  std::size_t at = 0;
  do {
    const std::size_t n = std::min<std::size_t>(raw.size() - at, 65535);
    z.push_back(at + n == raw.size() ? 1 : 0);
    for (std::size_t len : {n, n ^ 0xffff}) {
      z.push_back(static_cast<char>(len & 0xff));
      z.push_back(static_cast<char>((len >> 8) & 0xff));
    }
    z.append(raw, at, n);
    at += n;
  } while (at < raw.size());
  std::uint32_t a = 1, b = 0;
  for (unsigned char c : raw) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  be32(z, (b << 16) | a);
  chunk("IDAT", z);
  chunk("IEND", "");
  return std::vector<int>(png.begin(), png.end());
}

std::vector<int> unsigned_bytes(std::vector<int> bytes) {
  for (auto& b : bytes) b &= 0xff;
  return bytes;
}

// A picture larger than the bounds is refused from its header, before its pixels are allocated
// (a 16000 x 16000 one would take 1 GiB), whether it comes as bytes or from a file; and the
// pictures held at once are bounded in all.
TEST(PlatformCommands, ImagesBeyondThePixelBoundsAreRefusedBeforeTheyAreDecoded) {
  const fs::path picked = home / "pictures";
  fs::create_directories(picked);
  auto scope = harness::app().state<host::FsScope>();
  ASSERT_TRUE(scope);
  scope->allow_directory(picked.string(), false);
  auto w = loaded("quibel-editor-images");
  struct Case {
    std::uint32_t width;
    std::uint32_t height;
  } cases[] = {{16000, 16000}, {16385, 1}, {1, 16385}, {8193, 4096}};
  for (const auto& c : cases) {
    const std::string size = std::to_string(c.width) + " x " + std::to_string(c.height);
    SCOPED_TRACE(size);
    const auto png = unsigned_bytes(declared_png(c.width, c.height, 0));
    const fs::path file = picked / "large.png";
    std::ofstream(file, std::ios::binary).write(std::string(png.begin(), png.end()).data(), static_cast<std::streamsize>(png.size()));
    const std::string over = ": the image is " + size + " pixels, more than 16384 a side or 33554432 in all";
    EXPECT_EQ(call_from(*w, "image.from_bytes", {{"bytes", png}}), failed("image.from_bytes" + over));
    EXPECT_EQ(call_from(*w, "image.from_path", {{"path", file.string()}}), failed("image.from_path" + over));
  }

  // Pictures of 128 MiB each, the largest one may be, up to 512 MiB held at once (less what the
  // shell and earlier tests still hold, a few small icons): the last is refused until one goes.
  const auto largest = unsigned_bytes(declared_png(8192, 4096, 1));
  const auto a_little_smaller = unsigned_bytes(declared_png(8192, 4090, 1));
  std::vector<json> held;
  for (const auto* png : {&largest, &largest, &largest, &a_little_smaller}) {
    held.push_back(call_from(*w, "image.from_bytes", {{"bytes", *png}}));
    ASSERT_TRUE(held.back().contains("ok")) << held.back().dump();
  }
  EXPECT_EQ(call_from(*w, "image.size", {{"rid", held[0]["ok"]}}), ok({{"width", 8192}, {"height", 4096}}));
  EXPECT_EQ(call_from(*w, "image.from_bytes", {{"bytes", largest}}),
            failed("image.from_bytes: the images held would take more than 512 MiB; close some with resources.close"));
  EXPECT_EQ(call_from(*w, "resources.close", {{"rid", held[0]["ok"]}}), ok(nullptr));
  held[0] = call_from(*w, "image.from_bytes", {{"bytes", largest}});
  EXPECT_TRUE(held[0].contains("ok")) << held[0].dump();
  for (const auto& image : held) (void)call_from(*w, "resources.close", {{"rid", image["ok"]}});
  fs::remove_all(picked);
}

}  // namespace

int main(int argc, char** argv) { return platform_test::run(argc, argv); }
