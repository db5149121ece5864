#include "bundle/manifest.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <map>
#include <memory>

#include "bundle/json_record.hpp"
#include "support/unique_fd.hpp"
#include "support/atomic_file.hpp"

namespace quibel::bundle {
namespace {

namespace jr = json_record;

ManifestError parse_error(std::string detail) { return {ManifestError::Kind::Parse, std::move(detail)}; }

Result<BundleFile, std::string> file_from(const jr::Document& doc, const jr::Json& v, const std::string& ptr) {
  auto f = jr::fields(doc, v, ptr, "BundleFile", {{"path", true}, {"sha256", true}, {"size", false}});
  if (!f) return err(std::move(f).error());
  BundleFile file;
  auto path = jr::as_string((*f)[0]);
  if (!path) return err(std::move(path).error());
  auto sha = jr::as_string((*f)[1]);
  if (!sha) return err(std::move(sha).error());
  auto size = jr::as_u64((*f)[2]);
  if (!size) return err(std::move(size).error());
  file.path = std::move(*path);
  file.sha256 = std::move(*sha);
  file.size = *size;
  return file;
}

Result<Manifest, std::string> manifest_from(const jr::Document& doc) {
  auto f = jr::fields(doc, doc.root, "", "Manifest",
                      {{"version", true},
                       {"base_url", false},
                       {"entrypoint", false},
                       {"min_shell_version", false},
                       {"released_at", false},
                       {"files", true}});
  if (!f) return err(std::move(f).error());
  Manifest m;
  std::array<std::pair<std::string*, std::string>, 5> strings{{{&m.version, ""},
                                                               {&m.base_url, ""},
                                                               {&m.entrypoint, default_entrypoint()},
                                                               {&m.min_shell_version, ""},
                                                               {&m.released_at, ""}}};
  for (std::size_t i = 0; i < strings.size(); ++i) {
    auto s = jr::as_string((*f)[i], strings[i].second);
    if (!s) return err(std::move(s).error());
    *strings[i].first = std::move(*s);
  }
  const jr::Json& files = *(*f)[5];
  if (!files.is_array()) return err("invalid type: " + jr::describe(files) + ", expected a sequence");
  const std::string files_ptr = doc.root.is_array() ? "/5" : "/files";
  m.files.reserve(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    auto file = file_from(doc, files[i], files_ptr + "/" + std::to_string(i));
    if (!file) return err(std::move(file).error());
    m.files.push_back(std::move(*file));
  }
  return m;
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's days_from_civil).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

std::string lowercase_scheme(CURLU* u) {
  char* scheme = nullptr;
  if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return {};
  std::string s(scheme);
  curl_free(scheme);
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

IoError io_error(std::error_code code) { return {code, code.message()}; }
IoError io_error_errno() { return io_error({errno, std::generic_category()}); }

std::string ManifestError::text() const {
  switch (kind) {
    case Kind::Parse: return "manifest parse failed: " + detail;
    case Kind::InvalidBaseUrl: return "base_url is not a valid URL";
    case Kind::Io: return "io error: " + detail;
  }
  return detail;
}

std::string default_entrypoint() { return "index.html"; }

Result<Manifest, ManifestError> Manifest::from_slice(std::string_view json) {
  auto doc = jr::parse(json);
  if (!doc) return err(parse_error(std::move(doc).error()));
  auto m = manifest_from(*doc);
  if (!m) return err(parse_error(std::move(m).error()));
  return std::move(*m);
}

Result<std::string, ManifestError> Manifest::to_json() const {
  jr::Json files_json = jr::Json::array();
  for (const BundleFile& f : files) files_json.push_back({{"path", f.path}, {"sha256", f.sha256}, {"size", f.size}});
  jr::Json j = {{"version", version},
                {"base_url", base_url},
                {"entrypoint", entrypoint},
                {"min_shell_version", min_shell_version},
                {"released_at", released_at},
                {"files", std::move(files_json)}};
  try {
    return j.dump(2);
  } catch (const std::exception& e) {
    return err(parse_error(e.what()));
  }
}

ManifestDiff Manifest::diff_against(const Manifest* previous) const {
  std::map<std::string_view, std::string_view> before;
  if (previous != nullptr)
    for (const BundleFile& f : previous->files) before[f.path] = f.sha256;
  ManifestDiff diff;
  for (const BundleFile& f : files) {
    auto it = before.find(f.path);
    if (it == before.end() || it->second != f.sha256) diff.changed.push_back(&f);
  }
  return diff;
}

std::optional<Instant> parse_rfc3339(std::string_view t) {
  std::size_t pos = 0;
  auto digits = [&](std::size_t n) -> std::optional<unsigned> {
    if (pos + n > t.size()) return std::nullopt;
    unsigned v = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const char c = t[pos + i];
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    pos += n;
    return v;
  };
  auto expect = [&](std::string_view any) {
    if (pos < t.size() && any.find(t[pos]) != std::string_view::npos) return t[pos++];
    return '\0';
  };
  auto y = digits(4);
  if (!y || !expect("-")) return std::nullopt;
  auto mo = digits(2);
  if (!mo || !expect("-")) return std::nullopt;
  auto d = digits(2);
  if (!d || !expect("Tt")) return std::nullopt;
  auto h = digits(2);
  if (!h || !expect(":")) return std::nullopt;
  auto mi = digits(2);
  if (!mi || !expect(":")) return std::nullopt;
  auto s = digits(2);
  if (!s) return std::nullopt;
  static constexpr std::array<unsigned, 12> kDays{31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (*y % 4 == 0 && *y % 100 != 0) || *y % 400 == 0;
  if (*mo < 1 || *mo > 12 || *d < 1 || *d > kDays[*mo - 1] || (*mo == 2 && *d == 29 && !leap)) return std::nullopt;
  if (*h > 23 || *mi > 59 || *s > 60) return std::nullopt;
  Instant out;
  if (expect(".")) {
    const std::size_t start = pos;
    while (pos < t.size() && t[pos] >= '0' && t[pos] <= '9') ++pos;
    if (pos == start) return std::nullopt;
    out.fraction = std::string(t.substr(start, pos - start));
    while (!out.fraction.empty() && out.fraction.back() == '0') out.fraction.pop_back();
  }
  std::int64_t offset = 0;
  if (!expect("Zz")) {
    const char sign = expect("+-");
    if (sign == '\0') return std::nullopt;
    auto oh = digits(2);
    if (!oh || !expect(":")) return std::nullopt;
    auto om = digits(2);
    if (!om || *oh > 23 || *om > 59) return std::nullopt;
    offset = (sign == '-' ? -1 : 1) * static_cast<std::int64_t>(*oh * 3600 + *om * 60);
  }
  if (pos != t.size()) return std::nullopt;
  out.seconds = days_from_civil(*y, *mo, *d) * 86400 + *h * 3600 + *mi * 60 + *s - offset;
  return out;
}

bool Manifest::is_older_release_than(const Manifest& other) const {
  const auto mine = parse_rfc3339(released_at);
  if (!mine) return false;
  const auto theirs = parse_rfc3339(other.released_at);
  if (!theirs) return false;
  return *mine < *theirs;
}

Result<std::string, ManifestError> Manifest::url_for(const BundleFile& file, std::string_view fallback_base) const {
  const ManifestError invalid{ManifestError::Kind::InvalidBaseUrl, {}};
  std::string base = base_url.empty() ? std::string(fallback_base) : base_url;
  if (!base_url.empty() && base.back() != '/') base += '/';
  // A first segment with ":" would make the reference absolute and leave the base (file:, http:...).
  const std::string_view path = file.path;
  if (path.substr(0, path.find('/')).find(':') != std::string_view::npos) return err(invalid);
  std::unique_ptr<CURLU, CurlUrlDeleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return err(invalid);
  auto web = [&u] {
    const std::string s = lowercase_scheme(u.get());
    return s == "http" || s == "https";
  };
  if (!web()) return err(invalid);
  if (curl_url_set(u.get(), CURLUPART_URL, file.path.c_str(), 0) != CURLUE_OK || !web()) return err(invalid);
  char* out = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &out, 0) != CURLUE_OK) return err(invalid);
  std::string url(out);
  curl_free(out);
  return url;
}

Result<std::optional<std::string>, IoError> read_file(const std::filesystem::path& path) {
  support::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return err(io_error_errno());
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return err(io_error_errno());
  if (S_ISDIR(st.st_mode)) return err(io_error(std::make_error_code(std::errc::is_a_directory)));
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  std::array<char, 65536> buf;
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(io_error_errno());
    }
    if (n == 0) break;
    bytes.append(buf.data(), static_cast<std::size_t>(n));
  }
  return std::optional<std::string>(std::move(bytes));
}

Result<std::optional<Manifest>, ManifestError> read_cached(const std::filesystem::path& dir) {
  auto bytes = read_file(dir / kCachedManifestName);
  if (!bytes) return err(ManifestError{ManifestError::Kind::Io, bytes.error().message});
  if (!*bytes) return std::optional<Manifest>{};
  auto m = Manifest::from_slice(**bytes);
  if (!m) return err(std::move(m).error());
  return std::optional<Manifest>(std::move(*m));
}

Result<void, ManifestError> write_cached(const std::filesystem::path& dir, const Manifest& manifest) {
  auto text = manifest.to_json();
  if (!text) return err(std::move(text).error());
  return write_cached_text(dir, *text);
}

Result<void, ManifestError> write_cached_text(const std::filesystem::path& dir, std::string_view text) {
  // Through a temporary file, so a torn manifest never stands for a complete version.
  auto written = support::write_file_atomic(dir / kCachedManifestName, text);
  if (!written) return err(ManifestError{ManifestError::Kind::Io, written.error().message()});
  return {};
}

}  // namespace quibel::bundle
