#include "file_urls.hpp"

#include <algorithm>

namespace quibel::bundle {

Result<FileUrls, ManifestError> FileUrls::of(const Manifest& manifest, std::string_view fallback_base) {
  std::string base = manifest.base_url.empty() ? std::string(fallback_base) : manifest.base_url;
  // The files lie in the base's folder: its query and fragment name no folder.
  base.resize(std::min(base.find_first_of("?#"), base.size()));
  if (!manifest.base_url.empty() && !base.empty() && base.back() != '/') base += '/';
  auto parsed = host::url::Base::parse(base);
  if (!parsed || (parsed->scheme() != "http" && parsed->scheme() != "https"))
    return err(ManifestError{ManifestError::Kind::InvalidBaseUrl, {}});
  return FileUrls(std::move(*parsed));
}

Result<std::string, ManifestError> FileUrls::url_for(const BundleFile& file) const {
  const ManifestError invalid{ManifestError::Kind::InvalidBaseUrl, {}};
  // Only a relative path without ".." segments resolves into the base's folder, on its host: a
  // first segment with ":" names a scheme (file:, http:...), a leading "/" a host or the root, a
  // ".." segment the folder above. So the URL keeps the base's scheme.
  const std::string_view path = file.path;
  if (path.starts_with('/') || path.substr(0, path.find('/')).find(':') != std::string_view::npos) return err(invalid);
  for (std::size_t start = 0; start <= path.size();) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    if (path.substr(start, end - start) == "..") return err(invalid);
    start = end + 1;
  }
  // "?" and "#" are part of the file's name, not the start of a query or a fragment.
  std::string reference;
  reference.reserve(path.size());
  for (char c : path) {
    if (c == '?') reference += "%3F";
    else if (c == '#') reference += "%23";
    else reference += c;
  }
  auto url = base_.resolve(reference);
  if (!url) return err(invalid);
  return std::move(*url);
}

Result<std::string, ManifestError> Manifest::url_for(const BundleFile& file, std::string_view fallback_base) const {
  auto urls = FileUrls::of(*this, fallback_base);
  if (!urls) return err(std::move(urls).error());
  return urls->url_for(file);
}

}  // namespace quibel::bundle
