/*
 * Reads minisign public-key and signature files into fixed-size structs and verifies them with
 * libsodium's Ed25519. Parsing splits the text into lines, decodes each Base64 line into a bounded
 * buffer, checks a two-byte algorithm tag and then copies the key id and key or signature bytes
 * from fixed offsets. Verification has two steps. verify_trusted_comment checks the global
 * signature over the signature bytes followed by the comment. verify_file checks the file itself,
 * or its BLAKE2b digest. Both first start libsodium once, then refuse a key id that differs from
 * the key's.
 */
#include "minisign.hpp"

#include <sodium.h>

#include <cstring>
#include <optional>
#include <vector>

#include <fmt/format.h>

namespace host::update::minisign {
namespace {

using quibel::err;

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

bool sodium_ready() {
  // The function-local static runs sodium_init once, without races between threads, and caches the
  // outcome. A result of 1 (already initialised) also counts as ready.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Standard padded Base64 of at most `max` bytes.
std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text, std::size_t max) {
  // No text is no bytes; libsodium is never handed an empty buffer's null pointer.
  if (text.empty()) return std::vector<std::uint8_t>{};
  // The buffer is sized to the largest result accepted, so a longer payload makes decoding fail
  // instead of writing past the buffer.
  std::vector<std::uint8_t> bytes(max);
  std::size_t length = 0;
  const char* end = nullptr;
  if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  bytes.resize(length);
  return bytes;
}

// The lines of a small text file; a final newline and carriage returns before newlines are dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // For example, "a\r\nb\n" gives {"a", "b"}. No empty last line is added, because the loop
    // stops once the rest of the text is empty.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

template <std::size_t N>
void copy_to(std::array<std::uint8_t, N>& out, const std::uint8_t* from) {
  // N comes from the destination array, so the source must hold at least N bytes from `from`. The
  // size checks before each call guarantee this.
  std::memcpy(out.data(), from, N);
}

quibel::Result<void, std::string> check_key_id(const PublicKey& key, const Signature& signature) {
  if (signature.key_id != key.key_id) {
    return err(fmt::format("signed with another key (key id {}, expected {})", key_id_text(signature.key_id),
                           key_id_text(key.key_id)));
  }
  return {};
}

}  // namespace

std::string key_id_text(const KeyId& id) {
  std::string text;
  // Bytes are printed from last to first. For example, id bytes 01 02 03 04 05 06 07 08 print as
  // "0807060504030201".
  for (auto it = id.rbegin(); it != id.rend(); ++it) text += fmt::format("{:02X}", *it);
  return text;
}

quibel::Result<PublicKey, std::string> read_public_key(std::string_view file_text) {
  const auto lines = lines_of(file_text);
  // After the final newline is dropped there must be exactly two lines. An extra blank line counts
  // as a line and fails.
  if (lines.size() != 2 || !lines[0].starts_with(kUntrusted)) {
    return err(std::string("not a minisign public key (an untrusted comment line and a key line)"));
  }
  const auto bytes = decode_base64(lines[1], 42);
  // The 42 decoded bytes hold the "Ed" tag at 0–1, the key id at 2–9 and the 32-byte key at 10–41.
  if (!bytes || bytes->size() != 42 || (*bytes)[0] != 'E' || (*bytes)[1] != 'd') {
    return err(std::string("the minisign public key line does not read as an Ed25519 key"));
  }
  PublicKey key;
  copy_to(key.key_id, bytes->data() + 2);
  copy_to(key.key, bytes->data() + 10);
  return key;
}

quibel::Result<PublicKey, std::string> read_public_key_base64(std::string_view base64) {
  // The whole key file is itself Base64-encoded. Decoded bytes never outnumber the encoded
  // characters, so base64.size() is a large enough bound.
  const auto file = decode_base64(base64, base64.size());
  if (!file) return err(std::string("the public key is not Base64"));
  return read_public_key(std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
}

quibel::Result<Signature, std::string> read_signature(std::string_view file_text) {
  const auto lines = lines_of(file_text);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
    return err(std::string("not a minisign signature (untrusted comment, signature, trusted comment, global signature)"));
  }
  const auto sig = decode_base64(lines[1], 74);
  // The 74 decoded bytes hold the tag at 0–1, the key id at 2–9 and the 64-byte signature at
  // 10–73. The tag "ED" marks a signed digest and "Ed" a signed file.
  if (!sig || sig->size() != 74 || (*sig)[0] != 'E' || ((*sig)[1] != 'D' && (*sig)[1] != 'd')) {
    return err(std::string("the signature line does not read as an Ed25519 signature"));
  }
  const auto global = decode_base64(lines[3], 64);
  if (!global || global->size() != 64) return err(std::string("the global signature line does not read"));
  Signature s;
  s.prehashed = (*sig)[1] == 'D';
  copy_to(s.key_id, sig->data() + 2);
  copy_to(s.signature, sig->data() + 10);
  // Everything after the prefix is kept, spaces included, because exactly those bytes are covered
  // by the global signature.
  s.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  copy_to(s.global_signature, global->data());
  return s;
}

quibel::Result<void, std::string> verify_trusted_comment(const PublicKey& key, const Signature& signature) {
  if (!sodium_ready()) return err(std::string("libsodium could not start"));
  if (auto r = check_key_id(key, signature); !r) return r;
  // The bytes under the global signature are the 64 signature bytes followed by the comment text,
  // in that order.
  std::vector<std::uint8_t> signed_bytes(signature.signature.begin(), signature.signature.end());
  signed_bytes.insert(signed_bytes.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), signed_bytes.data(), signed_bytes.size(),
                                  key.key.data()) != 0) {
    return err(std::string("the trusted comment does not match its signature"));
  }
  return {};
}

quibel::Result<void, std::string> verify_file(const PublicKey& key, const Signature& signature, std::string_view bytes) {
  if (!sodium_ready()) return err(std::string("libsodium could not start"));
  if (auto r = check_key_id(key, signature); !r) return r;
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
  std::size_t length = bytes.size();
  if (signature.prehashed) {
    // The digest is crypto_generichash_BYTES_MAX (64) bytes long, i.e. BLAKE2b-512, and it is
    // verified in place of the file. A non-prehashed signature is checked against the raw bytes.
    crypto_generichash(digest.data(), digest.size(), data, bytes.size(), nullptr, 0);
    data = digest.data();
    length = digest.size();
  }
  if (crypto_sign_verify_detached(signature.signature.data(), data, length, key.key.data()) != 0) {
    return err(std::string("the signature does not match the file"));
  }
  return {};
}

}  // namespace host::update::minisign
