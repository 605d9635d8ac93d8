#pragma once
// SHA-256 of data fed piece by piece, for hashing whole files: OpenSSL's EVP digest,
// which uses the CPU's SHA instructions where it has them.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace velto::crypto {

class Sha256 {
 public:
  Sha256();
  Sha256(const Sha256& other);  // an independent copy of the state so far
  Sha256& operator=(const Sha256& other);
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  ~Sha256();

  void update(std::span<const std::uint8_t> bytes);
  // The digest of everything fed so far; the state is left as it was, so feeding
  // may go on.
  std::array<std::uint8_t, 32> digest() const;
  // digest() as 64 lower-case hexadecimal digits.
  std::string hex_digest() const;

 private:
  struct Context;
  std::unique_ptr<Context> ctx_;
};

}  // namespace velto::crypto
