// The badge on the application's launcher icon (dock, task bar) of its installed desktop file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "host/window.hpp"

namespace host {

// Thread: any.
class LauncherBadge {
 public:
  virtual ~LauncherBadge() = default;
  // Shows `label` on the launcher icon, or removes the badge when there is none. `count` is the
  // number the label stands for, for launchers that show only numbers.
  virtual VoidResult set_badge(const std::optional<std::string>& label, std::int64_t count) = 0;
};

}  // namespace host
