// The `app` scheme: every request is answered with a file of the current bundle version.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "bundle/cache.hpp"
#include "bundle/current.hpp"
#include "host/scheme.hpp"

namespace quibel::bundle {

class ProtocolState {
 public:
  explicit ProtocolState(BundleCache cache);
  ProtocolState(const ProtocolState&) = delete;
  ProtocolState& operator=(const ProtocolState&) = delete;

 private:
  friend host::SchemeResponse serve(ProtocolState& state, const host::SchemeRequest& request);

  BundleCache cache_;
  std::shared_ptr<CurrentView> current_;  // the current version, published by the cache
};

// Runs on the thread that delivers scheme requests, without a lock; the file is opened beneath the
// version's folder and handed over open, never read here.
host::SchemeResponse serve(ProtocolState& state, const host::SchemeRequest& request);
host::SchemeResponse not_found();
host::SchemeResponse server_error();

// The Content-Type for a file name, by its extension.
std::string content_type_for(std::string_view file_name);

}  // namespace quibel::bundle
