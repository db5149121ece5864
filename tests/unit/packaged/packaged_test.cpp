/*
 * Tests the packaged build's security policy builder, its compiled-in configuration and its table
 * of embedded static pages. The expected policy strings are written over the fake hosts of
 * kTestHosts; build_policy is checked against them directly, and config() after with_build_hosts
 * swaps each fake host for the build's one. The embedded tests decompress every table entry and
 * compare it byte for byte with the file in the source tree, recompute the splash script's hash,
 * and check that serve_embedded adds that hash and the caller's nonce to the policy header while
 * answering unknown paths with an empty 404.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <variant>

#include "packaged/build_settings.hpp"
#include "packaged/config.hpp"
#include "host/core/origin.hpp"
#include "packaged/embedded.hpp"
#include "packaged/policy.hpp"

namespace qp = quibel::packaged;

namespace {

// Distinct fake hosts, so each appears at a known spot in the expected strings; none of them
// begins another, so the order of with_build_hosts' table does not change its output.
constexpr qp::PolicyHosts kTestHosts{
    .product_domain = "prod.test",
    .object_storage_domain = "store.test",
    .cdn_domain = "cdn.test",
    .gif_api_host = "gif.test",
    .package_cdn_host = "pkg.test",
    .cloud_storage_host = "cloud.test",
    .model_catalogue_host = "models.test",
    .font_files_host = "fontfiles.test",
    .font_styles_host = "fontstyles.test",
};

std::string read_source(const std::string& name) {
  // Binary mode keeps the bytes exactly as on disk for comparison with decompressed data; a
  // missing file yields an empty string rather than an error.
  std::ifstream in(std::string(QUIBEL_SOURCE_DIR) + "/shell-static/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Returns the first header with exactly this name, compared case-sensitively, or "" when absent,
// which the logo test relies on.
std::string header(const host::SchemeResponse& r, const std::string& name) {
  for (const auto& [key, value] : r.headers) {
    if (key == name) return value;
  }
  return {};
}

// The sources of one directive of a policy string, "" when it is absent.
std::string directive(const std::string& policy, const std::string& name) {
  // The directive must start the policy or follow "; ", and the name must be followed by a space,
  // so "script-src" never matches inside "script-src-elem"; group 2 holds the sources up to the
  // next ";".
  const std::regex re("(^|; )" + name + " ([^;]*)");
  std::smatch m;
  return std::regex_search(policy, m, re) ? m[2].str() : std::string();
}

std::string base64_decode(std::string_view text) {
  // A buffer as long as the text always suffices, since Base64 decodes to about three quarters of
  // its length.
  std::string out(text.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  // EVP_DecodeBlock returns -1 on characters outside Base64.
  if (n < 0) return {};
  // EVP_DecodeBlock counts padding as zero bytes: a four-character block ending in "==" reports 3
  // bytes, of which only 1 is real, so 2 are trimmed.
  out.resize(static_cast<std::size_t>(n) - (text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0));
  return out;
}

// Both policies over kTestHosts, directive by directive.
const std::string kPackagedPolicy =
    "default-src 'self' app://localhost; "
    "object-src 'none'; "
    "connect-src 'self' app://localhost https://*.prod.test wss://*.prod.test https://*.store.test "
    "https://*.cdn.test https://gif.test https://pkg.test https://cloud.test https://models.test; "
    "img-src 'self' app://localhost https: data: blob:; "
    "media-src 'self' app://localhost blob: https://*.prod.test https://*.store.test https://*.cdn.test; "
    "font-src 'self' app://localhost https://fontfiles.test data:; "
    "style-src 'self' app://localhost 'unsafe-inline' https://fontstyles.test; "
    "script-src 'self' app://localhost 'wasm-unsafe-eval' https://pkg.test; "
    "worker-src 'self' app://localhost blob:; "
    "frame-src 'self' app://localhost blob: https://*.prod.test https://*.store.test https://*.cdn.test";
const std::string kDevelopmentPolicy =
    "default-src 'self' app://localhost http://localhost:* ws://localhost:* http://127.0.0.1:* "
    "ws://127.0.0.1:*; "
    "object-src 'none'; "
    "connect-src 'self' app://localhost https://*.prod.test wss://*.prod.test https://*.store.test "
    "https://*.cdn.test https://gif.test https://pkg.test https://cloud.test https://models.test "
    "http://localhost:* ws://localhost:* http://127.0.0.1:* ws://127.0.0.1:*; "
    "img-src 'self' app://localhost https: http: data: blob:; "
    "media-src 'self' app://localhost blob: https://*.prod.test https://*.store.test https://*.cdn.test; "
    "font-src 'self' app://localhost https://fontfiles.test data: http://localhost:*; "
    "style-src 'self' app://localhost 'unsafe-inline' https://fontstyles.test http://localhost:*; "
    "script-src 'self' app://localhost http://localhost:* 'wasm-unsafe-eval' 'unsafe-eval' https://pkg.test; "
    "worker-src 'self' app://localhost blob: http://localhost:*; "
    "frame-src 'self' app://localhost blob: https://*.prod.test https://*.store.test https://*.cdn.test "
    "http://localhost:*";

// `policy` with each test host replaced by the build's host of the same kind.
std::string with_build_hosts(const std::string& policy) {
  const std::pair<std::string_view, std::string_view> hosts[] = {
      {kTestHosts.product_domain, qp::build::kProductDomain},
      {kTestHosts.object_storage_domain, qp::build::kObjectStorageDomain},
      {kTestHosts.cdn_domain, qp::build::kCdnDomain},
      {kTestHosts.gif_api_host, qp::build::kGifApiHost},
      {kTestHosts.package_cdn_host, qp::build::kPackageCdnHost},
      {kTestHosts.cloud_storage_host, qp::build::kCloudStorageHost},
      {kTestHosts.model_catalogue_host, qp::build::kModelCatalogueHost},
      {kTestHosts.font_files_host, qp::build::kFontFilesHost},
      {kTestHosts.font_styles_host, qp::build::kFontStylesHost},
  };
  std::string out;
  for (std::size_t i = 0; i < policy.size();) {
    bool replaced = false;
    for (const auto& [test, build] : hosts) {
      if (std::string_view(policy).substr(i).starts_with(test)) {
        out += build;
        i += test.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) out += policy[i++];
  }
  return out;
}

}  // namespace

TEST(Policy, PackagedAndDevelopmentForms) {
  // Both forms must match character for character, directive order and spacing included.
  EXPECT_EQ(qp::build_policy(kTestHosts, qp::PolicyKind::packaged), kPackagedPolicy);
  EXPECT_EQ(qp::build_policy(kTestHosts, qp::PolicyKind::development), kDevelopmentPolicy);
}

TEST(Policy, ExtendAddsToTheNamedDirectiveOnly) {
  struct Case {
    std::string policy, directive, expected;
  } cases[] = {
      {"default-src 'self'; script-src 'self'; style-src a", "script-src",
       "default-src 'self'; script-src 'self' X; style-src a"},
      {"default-src 'self'; script-src 'self'", "script-src", "default-src 'self'; script-src 'self' X"},
      {"script-src-elem a; script-src b", "script-src", "script-src-elem a; script-src b X"},
      {"default-src 'self'", "style-src", "default-src 'self'; style-src X"},
      {"", "style-src", "style-src X"},
  };
  // Sources are appended at the end of the named directive only; a missing directive is added
  // after "; ", or alone when the policy is empty.
  for (const auto& c : cases) EXPECT_EQ(qp::extend_policy(c.policy, c.directive, "X"), c.expected) << c.policy;
}

TEST(Config, PoliciesFollowTheBuildKind) {
  const auto& c = qp::config();
  EXPECT_EQ(c.dev_build, qp::build::kDevBuild);
  // Release builds serve the packaged policy everywhere; only a development build carries the
  // development one.
  EXPECT_EQ(c.csp, with_build_hosts(kPackagedPolicy));
  // In a release build the development policy equals the packaged one.
  EXPECT_EQ(c.dev_csp, with_build_hosts(c.dev_build ? kDevelopmentPolicy : kPackagedPolicy));
  // The policy served to packaged pages never allows 'unsafe-eval'; the development one allows it
  // exactly when this is a development build.
  EXPECT_EQ(c.csp.find("'unsafe-eval'"), std::string_view::npos);
  EXPECT_EQ(c.dev_csp.find("'unsafe-eval'") != std::string_view::npos, c.dev_build);
}

TEST(Config, SplashWindowIconsAndUpdater) {
  const auto& c = qp::config();
  ASSERT_EQ(c.windows.size(), 1u);
  const auto& w = c.windows[0];
  EXPECT_EQ(w.label, "splash");
  // The splash URL is built from the embedded scheme, localhost and kSplashPath, and that path
  // must exist in the embedded table.
  EXPECT_EQ(std::string(w.url), std::string(host::kEmbeddedScheme) + "://localhost" + std::string(qp::kSplashPath));
  EXPECT_NE(qp::find_embedded(qp::kSplashPath), nullptr);
  EXPECT_EQ(w.width, 480);
  EXPECT_EQ(w.height, 320);
  EXPECT_TRUE(w.centered && w.create_at_start && w.visible && w.focused);
  EXPECT_FALSE(w.resizable || w.decorated);

  // The window icon: 32 by 32 RGBA, transparent in the rounded corner, opaque in the middle.
  const auto& icon = c.default_window_icon;
  // 32 by 32 pixels at 4 bytes each gives 4096.
  ASSERT_EQ(icon.pixels.size(), 4096u);
  // Byte 3 is the alpha of the top-left pixel, in the rounded corner.
  EXPECT_EQ(icon.pixels[3], 0);
  // (16 * 32 + 16) * 4 + 3 = 2115, the alpha of the pixel at row 16, column 16.
  EXPECT_EQ(icon.pixels[(16 * 32 + 16) * 4 + 3], 255);

  ASSERT_EQ(c.updater.endpoints.size(), 1u);
  EXPECT_TRUE(c.updater.endpoints[0].starts_with("https://"));
#if defined(__linux__) && defined(__x86_64__)
  // Only the Linux x86_64 build knows its own manifest name.
  EXPECT_TRUE(c.updater.endpoints[0].ends_with("/desktop/stable/latest-linux-x86_64.json"));
#endif
  // The key is a Base64 minisign public-key file: a comment line, then Base64 of "Ed", key id, key.
  ASSERT_EQ(c.updater.pubkey.size(), 152u);
  const std::string file = base64_decode(c.updater.pubkey);
  // The decoded file must be one comment line and one line of exactly 56 Base64 characters, each
  // ended by a newline.
  const std::regex shape("untrusted comment: [^\n]*\n([A-Za-z0-9+/=]{56})\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(file, m, shape)) << file;
  const std::string key = base64_decode(m[1].str());
  // 56 Base64 characters decode to 42 bytes: 2 for "Ed", 8 for the key id and 32 for the Ed25519
  // key.
  EXPECT_EQ(key.size(), 42u);
  EXPECT_TRUE(key.starts_with("Ed"));
}

TEST(Embedded, TableRoundTripsTheSourceFiles) {
  struct Case {
    std::string name, content_type;
  } cases[] = {{"splash.html", "text/html"},
               {"index.html", "text/html"},
               {"quibel-logo.png", "image/png"},
               {"quibel-wordmark.svg", "image/svg+xml"}};
  // The table must hold exactly these four files, no more.
  EXPECT_EQ(qp::embedded_files().size(), std::size(cases));
  for (const auto& c : cases) {
    const auto* file = qp::find_embedded("/" + c.name);
    ASSERT_NE(file, nullptr) << c.name;
    EXPECT_EQ(file->content_type, c.content_type);
    // Every entry must actually shrink under compression, not only round-trip.
    EXPECT_LT(file->compressed.size(), file->size) << c.name;
    const auto bytes = qp::decompress(*file);
    ASSERT_TRUE(bytes.ok()) << bytes.error();
    EXPECT_EQ(*bytes, read_source(c.name)) << c.name;
  }
  // index.html has no inline script needing a hash, unlike the splash page.
  EXPECT_TRUE(qp::find_embedded("/index.html")->script_hashes.empty());
}

TEST(Embedded, SplashHashIsThatOfItsInlineScript) {
  const std::string html = read_source("splash.html");
  // [\s\S] lets the body span newlines, and the lazy "*?" stops at the first closing tag.
  const std::regex script("<script>([\\s\\S]*?)</script>");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(html, m, script));
  const std::string body = m[1].str();
  std::array<unsigned char, 32> digest{};
  EVP_Digest(body.data(), body.size(), digest.data(), nullptr, EVP_sha256(), nullptr);
  std::array<unsigned char, 45> b64{};
  // 32 digest bytes become 44 Base64 characters; EVP_EncodeBlock also writes a terminating NUL,
  // hence room for 45.
  EVP_EncodeBlock(b64.data(), digest.data(), 32);
  const std::string expected = "'sha256-" + std::string(reinterpret_cast<const char*>(b64.data()), 44) + "'";

  const auto hashes = qp::find_embedded(qp::kSplashPath)->script_hashes;
  ASSERT_EQ(hashes.size(), 1u);
  EXPECT_EQ(hashes[0], expected);
  // "'sha256-" is 8 characters, plus 44 for the hash and 1 closing quote, giving 53.
  EXPECT_EQ(hashes[0].size(), 53u);
}

TEST(Embedded, ServeAnswersWithTypesPolicyAndNonce) {
  const auto splash = qp::serve_embedded("/splash.html", "Tm9uY2U=");
  EXPECT_EQ(splash.status, 200);
  EXPECT_EQ(splash.content_type, "text/html");
  EXPECT_EQ(header(splash, "Content-Type"), "text/html");
  const std::string csp = header(splash, "Content-Security-Policy");
  const std::string hash(qp::find_embedded("/splash.html")->script_hashes[0]);
  // The splash policy is the configured one with the page's script hash appended at the end of
  // script-src.
  EXPECT_EQ(directive(csp, "script-src"), directive(std::string(qp::config().csp), "script-src") + " " + hash);
  EXPECT_EQ(directive(csp, "style-src"), directive(std::string(qp::config().csp), "style-src") + " 'nonce-Tm9uY2U='");
  const auto& body = std::get<std::string>(splash.body);
  // The body's placeholder must be replaced by the same nonce that style-src names.
  EXPECT_NE(body.find("<style nonce=\"Tm9uY2U=\">"), std::string::npos);
  EXPECT_EQ(body.find(qp::kStyleNoncePlaceholder), std::string::npos);

  const auto index = qp::serve_embedded("/index.html", "abc");
  // With no hashes, index.html's script-src is left exactly as configured.
  EXPECT_EQ(directive(header(index, "Content-Security-Policy"), "script-src"),
            directive(std::string(qp::config().csp), "script-src"));

  const auto logo = qp::serve_embedded("/quibel-logo.png", "abc");
  EXPECT_EQ(logo.status, 200);
  EXPECT_EQ(logo.content_type, "image/png");
  // Images are served without a policy header.
  EXPECT_EQ(header(logo, "Content-Security-Policy"), "");
  EXPECT_EQ(std::get<std::string>(logo.body), read_source("quibel-logo.png"));

  // Lookups are exact: the root, a missing file, a name without the leading slash, a trailing
  // slash and a ".." path all get a 404 with an empty body.
  for (const char* unknown : {"/", "/missing.html", "splash.html", "/splash.html/", "/../splash.html"}) {
    const auto r = qp::serve_embedded(unknown, "abc");
    EXPECT_EQ(r.status, 404) << unknown;
    EXPECT_TRUE(std::get<std::string>(r.body).empty()) << unknown;
  }
}
