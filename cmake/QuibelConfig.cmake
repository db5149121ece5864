# Deployment settings of the packaged configuration.
option(QUIBEL_DEV_BUILD "Development build: loopback origins, development policy additions" OFF)

# Identity of the application. Fixed; the desktop file and the compiled configuration both read these.
set(QUIBEL_PRODUCT_NAME "Quibel")
set(QUIBEL_IDENTIFIER "ai.quibel.desktop")
set(QUIBEL_DESCRIPTION "Quibel desktop shell")
set(QUIBEL_AUTHORS "Quibel")
set(QUIBEL_PACKAGE_NAME "quibel-desktop")
set(QUIBEL_EXECUTABLE_NAME "quibel-desktop")

# Hosts behind each kind of content-security-policy source. A "domain" stands for its subdomains
# (https://*.DOMAIN), a "host" for itself (https://HOST).
set(QUIBEL_PRODUCT_DOMAIN "quibel.ai" CACHE STRING "Product domain: its subdomains over https and wss")
set(QUIBEL_OBJECT_STORAGE_DOMAIN "s3.amazonaws.com" CACHE STRING "Object storage: bucket subdomains")
set(QUIBEL_CDN_DOMAIN "cloudfront.net" CACHE STRING "Content-delivery network: distribution subdomains")
set(QUIBEL_GIF_API_HOST "api.giphy.com" CACHE STRING "GIF search API host")
set(QUIBEL_PACKAGE_CDN_HOST "cdn.jsdelivr.net" CACHE STRING "Public package CDN host")
set(QUIBEL_CLOUD_STORAGE_HOST "storage.googleapis.com" CACHE STRING "Cloud object-storage host")
set(QUIBEL_MODEL_CATALOGUE_HOST "models.dev" CACHE STRING "Catalogue of AI models")
set(QUIBEL_FONT_FILES_HOST "fonts.gstatic.com" CACHE STRING "Web-font file host")
set(QUIBEL_FONT_STYLES_HOST "fonts.googleapis.com" CACHE STRING "Web-font stylesheet host")

# Shell releases: the feed lives on this host; every release must be signed with the key whose
# minisign public-key file (comment line and key line) is given here in Base64.
set(QUIBEL_RELEASE_HOST "releases.quibel.ai" CACHE STRING "Host of the shell release feed (https)")
set(QUIBEL_UPDATE_PUBKEY
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNDVEMkNDMjZFOUY2NzhEQwpSV1RjZVBicEpzelNSVktPV2srRENLWWZZcUp3c0dvYTZSOWQ1SDZNdTBxeUdOQ3hKVVp3VmwweAo="
    CACHE STRING "Base64 of the minisign public-key file that release signatures are checked against")

# The web bundles' manifest host (QUIBEL_BUNDLE_URL overrides the URL at run time), and the
# product's API and web origins, compiled in as https origins of these hosts.
set(QUIBEL_BUNDLE_HOST "bundles.quibel.ai" CACHE STRING "Host of the web bundle manifests (https)")
set(QUIBEL_API_HOST "api.quibel.ai" CACHE STRING "Host of the product's API origin (https)")
set(QUIBEL_WEB_HOST "app.quibel.ai" CACHE STRING "Host of the product's web origin (https)")

# These values end up in C++ string literals and in policy headers: accept only plain DNS names.
foreach(setting PRODUCT_DOMAIN OBJECT_STORAGE_DOMAIN CDN_DOMAIN GIF_API_HOST PACKAGE_CDN_HOST
        CLOUD_STORAGE_HOST MODEL_CATALOGUE_HOST FONT_FILES_HOST FONT_STYLES_HOST RELEASE_HOST
        BUNDLE_HOST API_HOST WEB_HOST)
  if(NOT QUIBEL_${setting} MATCHES "^[a-z0-9]([a-z0-9-]*[a-z0-9])?(\\.[a-z0-9]([a-z0-9-]*[a-z0-9])?)+$")
    message(FATAL_ERROR "QUIBEL_${setting} must be a lower-case DNS name, got \"${QUIBEL_${setting}}\"")
  endif()
endforeach()
string(LENGTH "${QUIBEL_UPDATE_PUBKEY}" _quibel_pubkey_length)
if(NOT _quibel_pubkey_length EQUAL 152 OR NOT QUIBEL_UPDATE_PUBKEY MATCHES "^[A-Za-z0-9+/]+=?=?$")
  message(FATAL_ERROR "QUIBEL_UPDATE_PUBKEY must be the 152-character Base64 of a minisign public-key file")
endif()

# The feed names the platform this build installs on, for example "linux-x86_64".
string(TOLOWER "${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR}" QUIBEL_UPDATE_PLATFORM)
set(QUIBEL_UPDATE_ENDPOINT "https://${QUIBEL_RELEASE_HOST}/desktop/stable/latest-${QUIBEL_UPDATE_PLATFORM}.json")

set(QUIBEL_BUNDLE_MANIFEST_URL "https://${QUIBEL_BUNDLE_HOST}/user/stable/bundle.json")

# A development build points the API and web origins at the loopback dev service instead and
# accepts nothing but loopback http there.
set(QUIBEL_DEV_API_ORIGIN "http://127.0.0.1:8790" CACHE STRING "API origin of development builds (loopback http)")
set(QUIBEL_DEV_WEB_ORIGIN "http://127.0.0.1:8790" CACHE STRING "Web origin of development builds (loopback http)")
if(QUIBEL_DEV_BUILD)
  foreach(setting DEV_API_ORIGIN DEV_WEB_ORIGIN)
    if(NOT QUIBEL_${setting} MATCHES "^http://(127\\.[0-9]+\\.[0-9]+\\.[0-9]+|localhost|\\[::1\\])(:[0-9]+)?$")
      message(FATAL_ERROR "QUIBEL_${setting} must be http:// on a loopback host with no path, got \"${QUIBEL_${setting}}\"")
    endif()
  endforeach()
  set(QUIBEL_API_ORIGIN "${QUIBEL_DEV_API_ORIGIN}")
  set(QUIBEL_WEB_ORIGIN "${QUIBEL_DEV_WEB_ORIGIN}")
  # Nor does it fetch the product's bundles: without QUIBEL_BUNDLE_URL it asks the dev service.
  set(QUIBEL_BUNDLE_MANIFEST_URL "${QUIBEL_DEV_API_ORIGIN}/user/stable/bundle.json")
  # Its tokens are the dev service's: kept under keychain items of its own, so it never reads or
  # sends a product build's.
  set(QUIBEL_KEYCHAIN_SERVICE "${QUIBEL_IDENTIFIER}.dev")
else()
  set(QUIBEL_API_ORIGIN "https://${QUIBEL_API_HOST}")
  set(QUIBEL_WEB_ORIGIN "https://${QUIBEL_WEB_HOST}")
  set(QUIBEL_KEYCHAIN_SERVICE "${QUIBEL_IDENTIFIER}")
endif()
# The most the shell downloads for one bundle file and for one bundle version, whatever the
# manifest declares, so a hostile or broken bundle host cannot fill the disk.
set(QUIBEL_BUNDLE_MAX_FILE_BYTES "536870912" CACHE STRING "Largest bundle file downloaded, in bytes (512 MiB)")
set(QUIBEL_BUNDLE_MAX_VERSION_BYTES "4294967296" CACHE STRING "Most bytes downloaded for one bundle version (4 GiB)")
foreach(setting BUNDLE_MAX_FILE_BYTES BUNDLE_MAX_VERSION_BYTES)
  if(NOT QUIBEL_${setting} MATCHES "^[1-9][0-9]*$")
    message(FATAL_ERROR "QUIBEL_${setting} must be a positive number of bytes, got \"${QUIBEL_${setting}}\"")
  endif()
endforeach()
