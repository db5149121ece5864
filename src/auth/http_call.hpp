// The sign-in code's HTTP requests: a new client per request, 10 seconds for the whole of it, no
// user agent, no redirects followed, TLS verified, plain http only where the services allow it.
#pragma once

#include "auth/services.hpp"
#include "host/http.hpp"

namespace quibel::auth {

quibel::Result<host::http::Response, host::http::Error> send_once(const Services& services,
                                                                 const host::http::Request& request);

}  // namespace quibel::auth
