#include "main/platform_calls.hpp"

#include "host/core/base_dirs.hpp"
#include "host/fs_scope.hpp"
#include "host/log.hpp"
#include "packaged/capability.hpp"
#include "log_target.hpp"

namespace quibel::shell {

bool platform_call(host::App& app, host::Call& call) {
  // The bridge hands over only messages that carry its key, and only the top frame's bridge script
  // holds it: every call here comes from a top frame.
  packaged::Caller caller{call.window_label, call.url, true};
  if (!packaged::grants(caller, call.command)) {
    QLOG_DEBUG(main_log::kAccessTarget, "platform command {} refused to window {}", call.command, call.window_label);
    return false;
  }
  auto downloads = host::base_directory(static_cast<int>(host::BaseDirectory::Download), app.paths());
  auto scope = std::make_shared<packaged::CapabilityScope>(std::move(downloads), app.state<host::FsScope>());
  return app.run_platform_command(call, std::move(scope));
}

}  // namespace quibel::shell
