#include "webview_policy/webview_policy.hpp"

namespace quibel::webview_policy {

// The hook has nothing to change in a webview here, so the plugin carries only its name.
host::Plugin init() { return {"webview-policy", {}}; }

}  // namespace quibel::webview_policy
