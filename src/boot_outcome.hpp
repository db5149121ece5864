// The result of a successful boot: the bundle version to open, whether it was fetched fresh, and
// whether syncing with the bundle host failed (the cached version is opened then).
#pragma once

#include <string>

namespace quibel::boot {
struct BootOutcome {
  std::string version;
  bool fresh = false;
  bool sync_failed = false;
};
}  // namespace quibel::boot
