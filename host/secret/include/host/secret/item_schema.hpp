// The Secret Service items of the keychain (secret_service_keychain): generic passwords with the
// attributes "service" and "account". Shared with the code that reaches the same items through
// libsecret directly (the benchmark's bare calls, the tests that plant and read items).
#pragma once

#include <libsecret/secret.h>

namespace host::secret {

// Matched on the two attributes alone, so items written by other Secret Service tools are found too.
inline const SecretSchema kItemSchema = {"org.freedesktop.Secret.Generic",
                                         SECRET_SCHEMA_DONT_MATCH_NAME,
                                         {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                         0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace host::secret
