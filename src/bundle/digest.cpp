/*
 * Computes SHA-256 digests through OpenSSL's EVP interface and renders them as lowercase hex.
 * hash_stream reads a descriptor to its end in chunks, hashing each chunk and, when asked, copying
 * it to a second descriptor.
 */
#include "bundle/digest.hpp"

#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <vector>

#include "support/fd_io.hpp"

namespace quibel::bundle {

void Sha256::Free::operator()(evp_md_ctx_st* c) const { EVP_MD_CTX_free(c); }

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  // On a failed init the context is released and left null.
  if (ctx_ && EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) ctx_.reset();
}
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) {
  EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size());
}

std::string Sha256::hex() {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx_.get(), md.data(), &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * len);
  // Each byte becomes two hex digits, high nibble first: 0x3f gives "3f".
  for (unsigned i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

std::optional<std::string> hash_stream(int in, int out) {
  // 512 KiB per thread, reused across calls, so concurrent threads never share a buffer.
  thread_local std::vector<char> buf(512 * 1024);
  Sha256 sha;
  if (!sha.ok()) return std::nullopt;
  for (;;) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    // An interrupted read is retried; a read of zero ends the input.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    const std::string_view chunk(buf.data(), static_cast<std::size_t>(n));
    sha.update(chunk);
    // A negative `out` means hash only; a failed copy yields no digest.
    if (out >= 0 && !support::write_all(out, chunk)) return std::nullopt;
  }
  return sha.hex();
}

}  // namespace quibel::bundle
