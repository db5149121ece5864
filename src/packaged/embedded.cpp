/*
 * Serves the compiled-in page files. A file is found by its exact path and Brotli-decompressed
 * into a buffer of its recorded size. For HTML pages, a per-response security policy is built by
 * extending the packaged policy with the page's script hashes and a style nonce; the same nonce
 * replaces the placeholder inside the page. The caller obtains the nonce from `fresh_nonce` and
 * passes it to `serve_embedded`.
 */
#include "packaged/embedded.hpp"

#include <brotli/decode.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>

#include "host/log.hpp"
#include "packaged/config.hpp"
#include "packaged/policy.hpp"
#include "support/text.hpp"

namespace quibel::packaged {
namespace {

constexpr std::string_view kLogTarget = "quibel_desktop_lib::packaged";

}  // namespace

const EmbeddedFile* find_embedded(std::string_view path) {
  const auto files = embedded_files();
  // Exact comparison including the leading slash; the pointer refers into the static table.
  const auto it = std::find_if(files.begin(), files.end(), [&](const EmbeddedFile& f) { return f.path == path; });
  return it == files.end() ? nullptr : &*it;
}

Result<std::string, std::string> decompress(const EmbeddedFile& file) {
  std::string out(file.size, '\0');
  std::size_t decoded = out.size();
  const BrotliDecoderResult rc = BrotliDecoderDecompress(file.compressed.size(), file.compressed.data(), &decoded,
                                                         reinterpret_cast<std::uint8_t*>(out.data()));
  // Brotli fails when the output would overflow the buffer, and the size check rejects shorter
  // output, so any size mismatch is an error.
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || decoded != file.size) {
    return err("embedded file " + std::string(file.path) + " does not decompress to its recorded size");
  }
  return out;
}

Result<std::string, std::string> fresh_nonce() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    return err(std::string("no random bytes for a nonce"));
  }
  // 16 bytes encode to 4·6 = 24 Base64 characters (22 plus "=="), plus one for the NUL that
  // EVP_EncodeBlock writes.
  std::array<unsigned char, 4 * ((16 + 2) / 3) + 1> text{};
  const int length = EVP_EncodeBlock(text.data(), bytes.data(), static_cast<int>(bytes.size()));
  // The returned length, 24, excludes that NUL.
  return std::string(reinterpret_cast<const char*>(text.data()), static_cast<std::size_t>(length));
}

host::SchemeResponse serve_embedded(std::string_view path, std::string_view nonce) {
  host::SchemeResponse response;
  const EmbeddedFile* file = find_embedded(path);
  if (file == nullptr) {
    response.status = 404;
    response.body = std::string();
    return response;
  }
  auto bytes = decompress(*file);
  if (!bytes) {
    // Only the decompression failure is logged; a missing path stays silent with 404.
    QLOG_ERROR(kLogTarget, "{}", bytes.error());
    response.status = 500;
    response.body = std::string();
    return response;
  }
  response.content_type = std::string(file->content_type);
  response.headers.emplace_back("Content-Type", file->content_type);
  // Only an exact "text/html" gets the policy; other types are sent without a
  // Content-Security-Policy header.
  if (file->content_type == "text/html") {
    // The body and the header carry the same nonce, which lets the page's style elements pass
    // "style-src".
    support::replace_all(*bytes, kStyleNoncePlaceholder, nonce);
    std::string policy(config().csp);
    for (std::string_view hash : file->script_hashes) policy = extend_policy(policy, "script-src", hash);
    policy = extend_policy(policy, "style-src", "'nonce-" + std::string(nonce) + "'");
    response.headers.emplace_back("Content-Security-Policy", std::move(policy));
  }
  response.body = std::move(*bytes);
  return response;
}

}  // namespace quibel::packaged
