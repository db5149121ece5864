// Custom URI schemes on a WebKit web context, answered synchronously by a SchemeHandler.
#pragma once

#include <webkit2/webkit2.h>

#include "host/app.hpp"

namespace host::gtk {

// Registers `scheme` as a secure, CORS-enabled scheme answered by `handler`; `app` and `handler`
// must outlive `context`.
void register_scheme(WebKitWebContext* context, const char* scheme, App& app, const SchemeHandler& handler);

}  // namespace host::gtk
