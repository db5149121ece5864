// The setup step: runs once on the main thread when the loop is ready, creates the managed state and
// wires the shell into the system, in a fixed order (later steps rely on earlier ones).
#pragma once

#include <string>

#include "host/app.hpp"
#include "support/result.hpp"

namespace quibel::shell {

Result<void, std::string> setup(host::App& app);

}  // namespace quibel::shell
