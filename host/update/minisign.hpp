// minisign public keys and signatures, checked with libsodium (Ed25519). A signature signs the
// file (legacy "Ed") or its BLAKE2b-512 digest ("ED"), and a second signature binds its trusted
// comment to the first.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace host::update::minisign {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = true;  // "ED": the file's digest is signed; "Ed": the file itself
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};  // over signature || trusted_comment
};

// A public-key file: an untrusted comment line and the key line.
quibel::Result<PublicKey, std::string> read_public_key(std::string_view file_text);
// The same file, given in Base64.
quibel::Result<PublicKey, std::string> read_public_key_base64(std::string_view base64);

// A signature file: untrusted comment, signature, trusted comment, global signature.
quibel::Result<Signature, std::string> read_signature(std::string_view file_text);

// The signature is by `key` and its trusted comment is the one that was signed.
quibel::Result<void, std::string> verify_trusted_comment(const PublicKey& key, const Signature& signature);
// The signature is by `key` over `bytes`.
quibel::Result<void, std::string> verify_file(const PublicKey& key, const Signature& signature, std::string_view bytes);

// A key id the way minisign prints it (16 upper-case hex digits).
std::string key_id_text(const KeyId& id);

}  // namespace host::update::minisign
