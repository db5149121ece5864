/*
 * Builds a fresh client from fixed options for each call, then returns either the client's
 * creation error or its single fetch's result.
 */
#include "http_call.hpp"

namespace quibel::auth {

quibel::Result<host::http::Response, host::http::Error> send_once(const Services& services,
                                                                 const host::http::Request& request) {
  host::http::ClientOptions options;
  options.timeout = std::chrono::seconds(10);
  // The connection phase may use the whole ten seconds.
  options.connect_timeout = options.timeout;
  options.follow_redirects = false;
  options.https_only = services.https_only;
  auto client = host::http::Client::create(options);
  if (!client) return err(std::move(client).error());
  return client->fetch(request);
}

}  // namespace quibel::auth
