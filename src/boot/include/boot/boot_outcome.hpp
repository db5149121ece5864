// The result of a successful boot: the bundle version the main window opens.
#pragma once

#include <string>

namespace quibel::boot {

struct BootOutcome {
  std::string version;
  bool fresh = false;
  bool sync_failed = false;
};

}  // namespace quibel::boot
