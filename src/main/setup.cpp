#include "main/setup.hpp"

namespace quibel::shell {

Result<void, std::string> setup(host::App& /*app*/) {
  return {};
}

}  // namespace quibel::shell
