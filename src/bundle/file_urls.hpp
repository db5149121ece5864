// The download URLs of a manifest's files: its base, parsed once, with each file's path joined to it.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "bundle/manifest.hpp"
#include "host/core/url.hpp"
#include "support/result.hpp"

namespace quibel::bundle {

class FileUrls {
 public:
  // The manifest's base_url (a "/" added), else `fallback_base`; an absolute http or https URL.
  static Result<FileUrls, ManifestError> of(const Manifest& manifest, std::string_view fallback_base);
  Result<std::string, ManifestError> url_for(const BundleFile& file) const;

 private:
  explicit FileUrls(host::url::Base base) : base_(std::move(base)) {}
  host::url::Base base_;
};

}  // namespace quibel::bundle
