// image: pictures pages hold by number (for tray and menu icons), from pixels, encoded bytes or a
// file in the scope; resources: letting go of anything held by number.
#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>

#include "host/core/glib_closure.hpp"
#include "host/core/glib_ref.hpp"
#include "platform.hpp"
#include "support/small_file.hpp"

namespace host::gtk::platform {
namespace {

constexpr const char* kTarget = "quibel_desktop::image";
constexpr std::size_t kMaxImageFile = std::size_t{32} << 20;
// One picture: at most this many pixels a side, and this many in all (8192 x 4096, 128 MiB of RGBA).
constexpr std::int64_t kMaxSide = 16384;
constexpr std::int64_t kMaxPixels = std::int64_t{1} << 25;
// The pixels of every picture held at once, by every page together.
constexpr std::size_t kMaxHeldBytes = std::size_t{512} << 20;

std::atomic<std::size_t> held_bytes{0};

// Pixel bytes taken from what pictures may hold at once, given back when the last holder of the
// picture lets it go.
class Claim {
 public:
  // None when the pictures held would take more than kMaxHeldBytes with these.
  static std::optional<Claim> take(std::size_t bytes) {
    std::size_t used = held_bytes.load();
    do {
      if (bytes > kMaxHeldBytes - used) return std::nullopt;
    } while (!held_bytes.compare_exchange_weak(used, used + bytes));
    return Claim(bytes);
  }
  Claim(Claim&& o) noexcept : bytes_(std::exchange(o.bytes_, 0)) {}
  Claim& operator=(Claim&&) = delete;
  ~Claim() { held_bytes -= bytes_; }

 private:
  explicit Claim(std::size_t bytes) : bytes_(bytes) {}
  std::size_t bytes_;
};

// A picture with the claim on its pixels, which goes with it.
std::shared_ptr<Image> claimed_image(Claim claim) {
  struct Held {
    Claim claim;
    Image image;
  };
  auto held = std::make_shared<Held>(Held{std::move(claim), {}});
  return {held, &held->image};
}

std::size_t rgba_size(std::int64_t width, std::int64_t height) { return static_cast<std::size_t>(width * height) * 4; }

// A claim on the pixels of a picture of that size, within the bounds of one and of all held.
Result<Claim, std::string> claim_for(std::string_view command, std::int64_t width, std::int64_t height) {
  if (width > kMaxSide || height > kMaxSide || width * height > kMaxPixels) {
    return err(fmt::format("{}: the image is {} x {} pixels, more than {} a side or {} in all", command, width,
                           height, kMaxSide, kMaxPixels));
  }
  auto claim = Claim::take(rgba_size(width, height));
  if (!claim) return err(fmt::format("{}: the images held would take more than {} MiB; close some with resources.close", command,
                                     kMaxHeldBytes >> 20));
  return std::move(*claim);
}

// The size the loader tells before it allocates the pixels, and the claim on them.
struct Decoding {
  std::string_view command;
  int width = 0;
  int height = 0;
  std::optional<Claim> claim;
  std::string refused;
};

// Decodes PNG, JPEG and the other formats of gdk-pixbuf into straight RGBA, within the bounds.
Result<std::shared_ptr<Image>, std::string> decode(std::string_view command, std::string_view bytes) {
  Decoding decoding{command, 0, 0, std::nullopt, {}};
  GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new());
  connect<void(GdkPixbufLoader*, int, int)>(
      loader.get(), "size-prepared", kTarget, "image size", [&decoding](GdkPixbufLoader* l, int width, int height) {
        decoding.claim.reset();
        auto claim = claim_for(decoding.command, width, height);
        if (!claim) {
          decoding.refused = std::move(claim).error();
          // A size of nothing makes the loader fail here, before it allocates the pixels.
          gdk_pixbuf_loader_set_size(l, 0, 0);
          return;
        }
        decoding.width = width;
        decoding.height = height;
        decoding.claim.emplace(std::move(*claim));
      });
  GError* raw = nullptr;
  bool fed = gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), &raw) &&
             gdk_pixbuf_loader_close(loader.get(), &raw);
  GErrorPtr error(raw);
  if (!decoding.refused.empty()) return err(std::move(decoding.refused));
  GdkPixbuf* decoded = fed ? gdk_pixbuf_loader_get_pixbuf(loader.get()) : nullptr;
  if (decoded == nullptr) return err(std::string("not an image: ") + (error ? error->message : "unknown format"));
  const int width = gdk_pixbuf_get_width(decoded);
  const int height = gdk_pixbuf_get_height(decoded);
  // A loader that told no size, or another, is held to the bounds all the same.
  if (!decoding.claim || width != decoding.width || height != decoding.height) {
    decoding.claim.reset();
    QTRY(Claim claim, claim_for(command, width, height));
    decoding.claim.emplace(std::move(claim));
  }
  // Pictures with alpha are read as they are; the others get it, in a copy.
  GObjectPtr<GdkPixbuf> rgba(gdk_pixbuf_get_has_alpha(decoded) ? GDK_PIXBUF(g_object_ref(decoded))
                                                               : gdk_pixbuf_add_alpha(decoded, FALSE, 0, 0, 0));
  auto image = claimed_image(std::move(*decoding.claim));
  image->width = width;
  image->height = height;
  int stride = gdk_pixbuf_get_rowstride(rgba.get());
  const guchar* pixels = gdk_pixbuf_read_pixels(rgba.get());
  image->rgba.reserve(rgba_size(width, height));
  for (int y = 0; y < height; ++y) {
    const guchar* row = pixels + static_cast<std::ptrdiff_t>(y) * stride;
    image->rgba.insert(image->rgba.end(), row, row + static_cast<std::ptrdiff_t>(width) * 4);
  }
  return image;
}

Result<std::uint32_t, std::string> rid_arg(Request& q) {
  QTRY(auto rid, q.args.get<std::int64_t>("rid"));
  return static_cast<std::uint32_t>(rid);
}

// The decoded picture, held by number.
Answer held(Services& services, Result<std::shared_ptr<Image>, std::string> image) {
  if (!image) return err(std::move(image).error());
  return services.resources.add(std::move(*image));
}

}  // namespace

void add_image_commands(Registry& r) {
  r["image.new"] = answer([](Request& q) -> Answer {
    QTRY(Bytes rgba, q.args.get<Bytes>("rgba"));
    QTRY(auto width, q.args.get<std::int64_t>("width"));
    QTRY(auto height, q.args.get<std::int64_t>("height"));
    if (width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide || rgba.size() != rgba_size(width, height)) {
      return err(std::string("image.new: the pixels are not width times height RGBA values"));
    }
    QTRY(Claim claim, claim_for("image.new", width, height));
    auto image = claimed_image(std::move(claim));
    image->rgba = std::move(rgba);
    image->width = static_cast<int>(width);
    image->height = static_cast<int>(height);
    return q.services.resources.add(std::move(image));
  });
  r["image.from_bytes"] = [](Request& q) -> VoidResult {
    QTRY(Bytes bytes, q.args.get<Bytes>("bytes"));
    q.blocking([bytes = std::move(bytes), &services = q.services]() -> Answer {
      return held(services, decode("image.from_bytes", {reinterpret_cast<const char*>(bytes.data()), bytes.size()}));
    });
    return {};
  };
  // The file is resolved beneath the scope's root it lies under: no link leads out of it.
  r["image.from_path"] = [](Request& q) -> VoidResult {
    QTRY(std::string name, q.args.get<std::string>("path"));
    QTRY(ScopedPath path, q.scoped(name, std::nullopt));
    q.blocking([path, &services = q.services]() -> Answer {
      auto fd = open_scoped(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
      if (!fd && fd.error() == EXDEV) return err("forbidden path: " + path.path().string());
      const std::string unreadable = "image.from_path: cannot read " + path.path().string();
      if (!fd) return err(unreadable);
      auto bytes = quibel::support::read_small_file(fd->get(), kMaxImageFile);
      if (!bytes) return err(unreadable);
      return held(services, decode("image.from_path", *bytes));
    });
    return {};
  };
  r["image.rgba"] = answer([](Request& q) -> Answer {
    QTRY(auto rid, rid_arg(q));
    QTRY(auto image, q.services.resources.get<Image>(rid));
    return image->rgba;
  });
  r["image.size"] = answer([](Request& q) -> Answer {
    QTRY(auto rid, rid_arg(q));
    QTRY(auto image, q.services.resources.get<Image>(rid));
    return host::Json{{"width", image->width}, {"height", image->height}};
  });
  r["resources.close"] = answer([](Request& q) -> Answer {
    QTRY(auto rid, rid_arg(q));
    if (!q.services.resources.close(rid)) return err(q.services.resources.missing(rid));
    return nullptr;
  });
}

}  // namespace host::gtk::platform
