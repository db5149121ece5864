// The shell's own "webview-policy" plugin: a hook that runs when each webview becomes ready.
#pragma once

#include "host/app.hpp"

namespace quibel::webview_policy {

host::Plugin init();

}  // namespace quibel::webview_policy
