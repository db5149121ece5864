// The `app` scheme: every request is answered with a file of the current bundle version.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "bundle/cache.hpp"
#include "host/scheme.hpp"

namespace quibel::bundle {

class ProtocolState {
 public:
  explicit ProtocolState(BundleCache cache);
  ProtocolState(const ProtocolState&) = delete;
  ProtocolState& operator=(const ProtocolState&) = delete;

 private:
  friend host::SchemeResponse serve(ProtocolState& state, const host::SchemeRequest& request);

  // The current version's folder and manifest as last read.
  struct Current {
    std::string version;
    std::filesystem::path dir;
    Manifest manifest;
    std::uint64_t dev = 0, ino = 0, size = 0;
    std::int64_t mtime_ns = 0;
  };
  // The current version: the pointer is read every time; the manifest is parsed again only when
  // the pointer or the manifest file changed. Called with `mutex_` held.
  std::shared_ptr<const Current> current();

  std::mutex mutex_;
  BundleCache cache_;
  std::shared_ptr<const Current> current_;
};

// Runs on the thread that delivers scheme requests; the file is handed over open, never read here.
host::SchemeResponse serve(ProtocolState& state, const host::SchemeRequest& request);
host::SchemeResponse not_found();
host::SchemeResponse server_error();

// The Content-Type for a file name, by its extension.
std::string content_type_for(std::string_view file_name);

}  // namespace quibel::bundle
