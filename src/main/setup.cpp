#include "main/setup.hpp"

#include "i18n/commands.hpp"

namespace quibel::shell {

Result<void, std::string> setup(host::App& app) {
  // 1. The shell language: the stored setting, else the system's.
  i18n::init(app.paths().config);
  return {};
}

}  // namespace quibel::shell
