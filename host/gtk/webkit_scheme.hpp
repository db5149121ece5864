// Custom URI schemes on a WebKit web context, answered synchronously by a SchemeHandler.
#pragma once

#include <webkit2/webkit2.h>

#include "byte_channel.hpp"
#include "host/app.hpp"

namespace host::gtk {

// Finishes `request` with the status, type and headers of `response` and a body of `length` bytes
// read from `body` (the body `response` holds is not read).
void finish_request(WebKitURISchemeRequest* request, const SchemeResponse& response, GInputStream* body, gint64 length);

// Registers `scheme` as a secure, CORS-enabled scheme answered by `handler`, but for the paths of
// the byte channel `bytes`, which it answers itself; `app`, `handler` and `bytes` must outlive
// `context`.
void register_scheme(WebKitWebContext* context, const char* scheme, App& app, const SchemeHandler& handler,
                     ByteChannel& bytes);

}  // namespace host::gtk
