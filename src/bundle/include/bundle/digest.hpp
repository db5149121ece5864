// SHA-256 of bundle files, streamed: a file is never read whole into memory to be hashed.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct evp_md_ctx_st;  // OpenSSL's EVP_MD_CTX

namespace quibel::bundle {

class Sha256 {
 public:
  Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  ~Sha256();
  bool ok() const { return ctx_ != nullptr; }
  void update(std::string_view bytes);
  // 64 small hexadecimal characters.
  std::string hex();

 private:
  struct Free {
    void operator()(evp_md_ctx_st* c) const;
  };
  std::unique_ptr<evp_md_ctx_st, Free> ctx_;
};

// SHA-256 of what `in` holds from its current offset, also written to `out` when it is open (>= 0);
// none when reading or writing fails.
std::optional<std::string> hash_stream(int in, int out = -1);

}  // namespace quibel::bundle
