// The handlers that live for the whole process: later launches, run events, and the `app` scheme
// before its state exists.
#pragma once

#include <string>
#include <vector>

#include "host/app.hpp"

namespace quibel::shell {

// The arguments of a later launch that are links of our scheme, in order: every argument after the
// program path that is longer than 8 bytes and begins with "quibel://".
std::vector<std::string> deep_link_args(const std::vector<std::string>& args);

void on_second_instance(host::App& app, const std::vector<std::string>& args);
void on_run_event(host::App& app, host::RunEvent event);

// The answer of the `app` scheme until the bundle's state is registered.
host::SchemeResponse bundle_not_ready();

}  // namespace quibel::shell
