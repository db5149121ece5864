// The setup step: runs once on the main thread when the loop is ready, creates the managed state and
// wires the shell into the system, in a fixed order (later steps rely on earlier ones).
#pragma once

#include <functional>
#include <string>

#include "auth/services.hpp"
#include "host/app.hpp"
#include "support/result.hpp"

namespace quibel::shell {

// Gives the keychain, origins and browser of the sign-in code; without one the sign-in and session
// commands answer that their state is missing and launch links are not dispatched.
using AuthServicesProvider = std::function<auth::Services()>;

Result<void, std::string> setup(host::App& app, const AuthServicesProvider& auth_services = {});

}  // namespace quibel::shell
