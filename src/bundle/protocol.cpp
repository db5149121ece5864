/*
 * Answers `app` scheme requests with files of the current bundle version. `serve` removes the
 * query and fragment from the request path and maps an empty path to the manifest's entrypoint. It
 * checks each segment, then opens the file beneath the version's folder through `open_beneath`.
 * The open descriptor goes into the response body with a Content-Type from `type_of` and a
 * Cache-Control header. Every failure becomes a plain-text 404 or 500 built by `text_reply`.
 */
#include "bundle/protocol.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>

#include "support/beneath.hpp"
#include "support/text.hpp"
#include "support/unique_fd.hpp"

namespace quibel::bundle {
namespace {

namespace fs = std::filesystem;

// Used for both the 404 and 500 replies; the Content-Type is set as a field and as a header.
host::SchemeResponse text_reply(int status, std::string body) {
  host::SchemeResponse r;
  r.status = status;
  r.content_type = "text/plain; charset=utf-8";
  r.headers = {{"Content-Type", r.content_type}};
  r.body = std::move(body);
  return r;
}

// Types for extensions beyond the fixed list: the first type of the usual tables, no parameters.
constexpr std::array<std::pair<std::string_view, std::string_view>, 48> kMimeTypes{{
    {"js", "application/javascript; charset=utf-8"},  {"mjs", "application/javascript; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},               {"html", "text/html; charset=utf-8"},
    {"htm", "text/html; charset=utf-8"},              {"json", "application/json; charset=utf-8"},
    {"map", "application/json; charset=utf-8"},       {"svg", "image/svg+xml"},
    {"wasm", "application/wasm"},                     {"woff", "font/woff"},
    {"woff2", "font/woff2"},                          {"png", "image/png"},
    {"jpg", "image/jpeg"},                            {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},                             {"webp", "image/webp"},
    {"avif", "image/avif"},                           {"ico", "image/x-icon"},
    {"bmp", "image/bmp"},                             {"tif", "image/tiff"},
    {"tiff", "image/tiff"},                           {"ttf", "font/ttf"},
    {"otf", "font/otf"},                              {"eot", "application/vnd.ms-fontobject"},
    {"txt", "text/plain"},                            {"csv", "text/csv"},
    {"md", "text/markdown"},                          {"xml", "text/xml"},
    {"pdf", "application/pdf"},                       {"zip", "application/zip"},
    {"gz", "application/gzip"},                       {"mp3", "audio/mpeg"},
    {"wav", "audio/wav"},                             {"ogg", "audio/ogg"},
    {"oga", "audio/ogg"},                             {"opus", "audio/opus"},
    {"m4a", "audio/mp4"},                             {"aac", "audio/aac"},
    {"flac", "audio/flac"},                           {"mp4", "video/mp4"},
    {"webm", "video/webm"},                           {"ogv", "video/ogg"},
    {"mov", "video/quicktime"},                       {"webmanifest", "application/manifest+json"},
    {"ics", "text/calendar"},                         {"vtt", "text/vtt"},
    {"wgsl", "text/wgsl"},                            {"txz", "application/x-xz"},
}};

// The type of a file name by its extension, any case; a view of the table.
std::string_view type_of(std::string_view name) {
  // The last dot counts, so "a.min.js" is typed by "js".
  const std::size_t dot = name.rfind('.');
  // A dot in the first position, as in ".js", marks a hidden name rather than an extension, so it
  // gets the default type.
  if (dot != std::string_view::npos && dot != 0) {
    const std::string_view ext = name.substr(dot + 1);
    // Table extensions are all lower case, so only the request's characters are lowered. The
    // four-iterator std::equal also requires equal lengths, so "j" does not match "js".
    const auto same = [](char a, char b) { return support::ascii_lower(a) == b; };
    for (const auto& [e, type] : kMimeTypes)
      if (std::equal(ext.begin(), ext.end(), e.begin(), e.end(), same)) return type;
  }
  // The returned view points into static storage, so it stays valid after the call.
  return "application/octet-stream";
}

}  // namespace

std::string content_type_for(std::string_view name) { return std::string(type_of(name)); }

host::SchemeResponse not_found() { return text_reply(404, "not found"); }
host::SchemeResponse server_error() { return text_reply(500, "internal error"); }

// The initializer reads `cache_.root()`, so it depends on `cache_` being initialized first.
ProtocolState::ProtocolState(BundleCache cache) : cache_(std::move(cache)), current_(CurrentView::of(cache_.root())) {}

host::SchemeResponse serve(ProtocolState& state, const host::SchemeRequest& request) {
  // The path as the URI holds it, without query or fragment, percent-escapes left alone.
  std::string_view path = request.path;
  // "/app.js?v=2#top" becomes "/app.js". Percent-escapes stay as typed, so "%2e%2e" is an ordinary
  // segment name, not "..".
  path = path.substr(0, path.find_first_of("?#"));

  // The current version is taken once, so the checks and the open below all use the same version.
  const auto current = state.current_->get();
  if (!current) return not_found();
  // Leading slashes are skipped. A path of only slashes, or an empty one, serves the entrypoint.
  const std::size_t first = path.find_first_not_of('/');
  const std::string_view rel = first == std::string_view::npos ? std::string_view(current->entrypoint) : path.substr(first);
  for (std::size_t start = 0;;) {
    const std::size_t end = std::min(rel.find('/', start), rel.size());
    const std::string_view seg = rel.substr(start, end - start);
    // An empty segment rejects "a//b" and a trailing "/". Backslash, colon and NUL are also
    // refused in any segment.
    if (seg.empty() || seg == "." || seg == ".." || seg.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos)
      return not_found();
    if (end == rel.size()) break;
    start = end + 1;
  }

  // Beneath the version's folder, through no link (a link anywhere on the way reads as missing);
  // O_NONBLOCK so that a FIFO cannot hang the thread, regular files ignore it.
  if (!current->folder) return not_found();
  auto fd = support::open_beneath(current->folder.get(), rel, O_RDONLY | O_NONBLOCK);
  // A missing file, or a link met on the way, reads as 404; any other open failure is a 500.
  if (!fd) return fd.error() == ENOENT || fd.error() == ELOOP ? not_found() : server_error();
  struct stat st {};
  // A directory or other non-regular file gives a 500 rather than a body.
  if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) return server_error();

  host::SchemeResponse r;
  r.status = 200;
  // With no '/', rfind yields npos and npos + 1 wraps to 0, so the whole path is used as the name.
  const std::string_view type = type_of(rel.substr(rel.rfind('/') + 1));
  r.content_type = type;
  r.headers.reserve(2);
  r.headers.emplace_back("Content-Type", type);
  // Only paths under "assets/" get the year-long immutable caching; every other file is
  // revalidated each time.
  r.headers.emplace_back("Cache-Control", rel.starts_with("assets/") ? "public, max-age=31536000, immutable" : "no-cache");
  // Ownership of the descriptor passes to the body; the size comes from the fstat above.
  r.body = host::FileBody(fd->release(), static_cast<std::uint64_t>(st.st_size));
  return r;
}

}  // namespace quibel::bundle
