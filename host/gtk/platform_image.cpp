// image: pictures pages hold by number (for tray and menu icons), from pixels, encoded bytes or a
// file in the scope; resources: letting go of anything held by number.
#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cerrno>

#include "host/core/glib_ref.hpp"
#include "platform.hpp"
#include "support/small_file.hpp"

namespace host::gtk::platform {
namespace {

// 32 << 20 bytes, that is 32 MiB: the largest image file read.
constexpr std::size_t kMaxImageFile = std::size_t{32} << 20;

// Decodes PNG, JPEG and the other formats of gdk-pixbuf into straight RGBA.
Result<std::shared_ptr<Image>, std::string> decode(std::string_view bytes) {
  GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new());
  GError* raw = nullptr;
  // Both calls must succeed, and `close` is what finishes decoding. They share one GError slot,
  // and a failed write skips `close`.
  bool fed = gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), &raw) &&
             gdk_pixbuf_loader_close(loader.get(), &raw);
  GErrorPtr error(raw);
  // The loader owns this pixbuf, so it stays valid only while `loader` lives. The new pixbuf below
  // is owned by `rgba`.
  GdkPixbuf* decoded = fed ? gdk_pixbuf_loader_get_pixbuf(loader.get()) : nullptr;
  if (decoded == nullptr) return err(std::string("not an image: ") + (error ? error->message : "unknown format"));
  // Adds an alpha channel, so rows are 4 bytes per pixel. FALSE means no colour is made
  // transparent.
  GObjectPtr<GdkPixbuf> rgba(gdk_pixbuf_add_alpha(decoded, FALSE, 0, 0, 0));
  auto image = std::make_shared<Image>();
  image->width = gdk_pixbuf_get_width(rgba.get());
  image->height = gdk_pixbuf_get_height(rgba.get());
  int stride = gdk_pixbuf_get_rowstride(rgba.get());
  const guchar* pixels = gdk_pixbuf_read_pixels(rgba.get());
  image->rgba.reserve(static_cast<std::size_t>(image->width) * image->height * 4);
  // Rows are padded to the rowstride, so each row copies only width * 4 bytes to pack the pixels
  // tightly. A width of 3 copies 12 bytes per row whatever the stride.
  for (int y = 0; y < image->height; ++y) {
    const guchar* row = pixels + static_cast<std::ptrdiff_t>(y) * stride;
    image->rgba.insert(image->rgba.end(), row, row + static_cast<std::ptrdiff_t>(image->width) * 4);
  }
  return image;
}

Result<std::uint32_t, std::string> rid_arg(Request& q) {
  QTRY(auto rid, q.args.get<std::int64_t>("rid"));
  return static_cast<std::uint32_t>(rid);
}

// The decoded picture, held by number.
Answer held(Services& services, Result<std::shared_ptr<Image>, std::string> image) {
  // A decode error passes through as the answer. Success stores the image and answers with its new
  // resource id.
  if (!image) return err(std::move(image).error());
  return services.resources.add(std::move(*image));
}

}  // namespace

void add_image_commands(Registry& r) {
  r["image.new"] = answer([](Request& q) -> Answer {
    auto image = std::make_shared<Image>();
    QTRY(image->rgba, q.args.get<Bytes>("rgba"));
    QTRY(auto width, q.args.get<std::int64_t>("width"));
    QTRY(auto height, q.args.get<std::int64_t>("height"));
    // The 16384 limit keeps width * height * 4 well inside int64 and the sizes inside int. A 2 by
    // 2 image needs exactly 16 bytes.
    if (width <= 0 || height <= 0 || width > 16384 || height > 16384 ||
        image->rgba.size() != static_cast<std::size_t>(width * height * 4)) {
      return err(std::string("image.new: the pixels are not width times height RGBA values"));
    }
    image->width = static_cast<int>(width);
    image->height = static_cast<int>(height);
    return q.services.resources.add(std::move(image));
  });
  // Answers from the blocking pool instead of through `answer`. `services` is captured by
  // reference, so it must outlive the task.
  r["image.from_bytes"] = [](Request& q) -> VoidResult {
    QTRY(Bytes bytes, q.args.get<Bytes>("bytes"));
    q.blocking([bytes = std::move(bytes), &services = q.services]() -> Answer {
      return held(services, decode({reinterpret_cast<const char*>(bytes.data()), bytes.size()}));
    });
    return {};
  };
  // The file is resolved beneath the scope's root it lies under: no link leads out of it.
  r["image.from_path"] = [](Request& q) -> VoidResult {
    QTRY(std::string name, q.args.get<std::string>("path"));
    // No base folder is passed, so relative paths are forbidden here.
    QTRY(ScopedPath path, q.scoped(name, std::nullopt));
    q.blocking([path, &services = q.services]() -> Answer {
      // O_NONBLOCK keeps a FIFO from stalling the open, and O_NOCTTY keeps a terminal from
      // becoming the controlling one.
      auto fd = open_scoped(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
      // EXDEV from the scoped open is reported as a forbidden path; any other failure reads as
      // unreadable.
      if (!fd && fd.error() == EXDEV) return err("forbidden path: " + path.path().string());
      const std::string unreadable = "image.from_path: cannot read " + path.path().string();
      if (!fd) return err(unreadable);
      // An unreadable file and one above 32 MiB give the same error.
      auto bytes = quibel::support::read_small_file(fd->get(), kMaxImageFile);
      if (!bytes) return err(unreadable);
      return held(services, decode(*bytes));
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
  // Frees any held resource, not only images. An unknown id answers "resource id 7 is invalid" for
  // 7.
  r["resources.close"] = answer([](Request& q) -> Answer {
    QTRY(auto rid, rid_arg(q));
    if (!q.services.resources.close(rid)) return err(q.services.resources.missing(rid));
    return nullptr;
  });
}

}  // namespace host::gtk::platform
