/*
 * Assembles the build-time configuration from the build settings into one constant object. Both
 * content-security policies are composed during compilation and stored as static character arrays.
 * The object also holds the single splash window, bundle icons, default window icon, deep-link
 * scheme and update endpoint. `config()` hands out that object read-only.
 */
#include "packaged/config.hpp"

#include "packaged/build_settings.hpp"
#include "packaged/embedded.hpp"
#include "packaged/policy.hpp"

namespace quibel::packaged {
namespace {

constexpr PolicyHosts kHosts{
    .product_domain = build::kProductDomain,
    .object_storage_domain = build::kObjectStorageDomain,
    .cdn_domain = build::kCdnDomain,
    .gif_api_host = build::kGifApiHost,
    .package_cdn_host = build::kPackageCdnHost,
    .cloud_storage_host = build::kCloudStorageHost,
    .model_catalogue_host = build::kModelCatalogueHost,
    .font_files_host = build::kFontFilesHost,
    .font_styles_host = build::kFontStylesHost,
};

// A std::string made during constant evaluation cannot outlive it, so constant_text copies the
// composed policy into a fixed-size char array, and `view` wraps that array.
constexpr auto kPackagedPolicy = constant_text<[] { return build_policy(kHosts, PolicyKind::packaged); }>();
// A release build never composes the development policy.
constexpr auto kDevPolicy = constant_text<[] {
  // When kDevBuild is false, this evaluates the packaged policy again, so the development-only
  // sources are never compiled in.
  return build_policy(kHosts, build::kDevBuild ? PolicyKind::development : PolicyKind::packaged);
}>();

// The arrays hold exactly the policy characters with no terminator, so the view covers the whole
// array.
constexpr std::string_view view(const auto& chars) { return {chars.data(), chars.size()}; }

constexpr std::string_view kAuthors[] = {build::kAuthors};

// The splash window is the only one created at start; its label matches the "splash" pattern the
// capability grants to.
constexpr WindowConfig kWindows[] = {{
    .label = "splash",
    .url = "shell://localhost/splash.html",
    .title = build::kProductName,
    .width = 480,
    .height = 320,
    .centered = true,
    .resizable = false,
    .decorated = false,
    .create_at_start = true,
    .visible = true,
    .focused = true,
}};

constexpr std::string_view kIcons[] = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                       "icons/icon.icns", "icons/icon.ico"};
constexpr std::string_view kDeepLinkSchemes[] = {"quibel"};
constexpr std::string_view kUpdateEndpoints[] = {build::kUpdateEndpoint};

// Every span points into the static arrays above, so the whole configuration lives for the entire
// run.
constexpr PackagedConfig kConfig{
    .identity =
        {
            .product_name = build::kProductName,
            .version = build::kVersion,
            .identifier = build::kIdentifier,
            .description = build::kDescription,
            .authors = kAuthors,
            .package_name = build::kPackageName,
        },
    .windows = kWindows,
    .dev_build = build::kDevBuild,
    .csp = view(kPackagedPolicy),
    .dev_csp = view(kDevPolicy),
    .dev_url = "http://localhost:3000/",
    .frontend_dist = "../shell-static",
    .icons = kIcons,
    .default_window_icon = {.width = detail::kDefaultWindowIconSide,
                            .height = detail::kDefaultWindowIconSide,
                            .pixels = detail::kDefaultWindowIconRgba},
    .deep_link_schemes = kDeepLinkSchemes,
    .updater = {.endpoints = kUpdateEndpoints, .pubkey = build::kUpdatePubkey},
};

}  // namespace

// Returns a reference to static constant storage, so it is valid from any thread at any time.
const PackagedConfig& config() { return kConfig; }

}  // namespace quibel::packaged
