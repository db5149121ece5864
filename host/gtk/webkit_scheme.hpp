// Custom URI schemes on a WebKit web context, answered synchronously by a SchemeHandler.
#pragma once

#include <webkit2/webkit2.h>

#include "host/scheme.hpp"

namespace host::gtk {

// Registers `scheme` as a secure, CORS-enabled scheme answered by `handler`, which must outlive
// `context`.
void register_scheme(WebKitWebContext* context, const char* scheme, const SchemeHandler* handler);

}  // namespace host::gtk
