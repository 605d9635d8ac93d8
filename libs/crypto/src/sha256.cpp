/*
 * Computes SHA-256 step by step over an OpenSSL context: construction starts the hash, update
 * feeds it and digest reads the result so far. A failing OpenSSL call aborts the process, so
 * callers have no error to handle.
 */
#include "velto/crypto/sha256.h"

#include <openssl/evp.h>

#include <cstdlib>

#include "velto/common/encoding.h"

namespace velto::crypto {

struct Sha256::Context {
  EVP_MD_CTX* md = nullptr;
  ~Context() { EVP_MD_CTX_free(md); }
};

namespace {

// Allocation failures of a digest context leave nothing sensible to answer.
void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

Sha256::Sha256() : ctx_(std::make_unique<Context>()) {
  ctx_->md = EVP_MD_CTX_new();
  require(ctx_->md != nullptr && EVP_DigestInit_ex(ctx_->md, EVP_sha256(), nullptr) == 1);
}

Sha256::Sha256(const Sha256& other) : ctx_(std::make_unique<Context>()) {
  ctx_->md = EVP_MD_CTX_new();
  require(ctx_->md != nullptr && EVP_MD_CTX_copy_ex(ctx_->md, other.ctx_->md) == 1);
}

Sha256& Sha256::operator=(const Sha256& other) {
  // The temporary is an rvalue, so this picks the move assignment and does not call itself.
  if (this != &other) *this = Sha256(other);
  return *this;
}

Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

void Sha256::update(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  require(EVP_DigestUpdate(ctx_->md, bytes.data(), bytes.size()) == 1);
}

std::array<std::uint8_t, 32> Sha256::digest() const {
  // Finalising ends a context, so it is done on a copy; the original can take more bytes
  // afterwards.
  Sha256 copy(*this);
  std::array<std::uint8_t, 32> out{};
  unsigned int n = 0;
  require(EVP_DigestFinal_ex(copy.ctx_->md, out.data(), &n) == 1 && n == out.size());
  return out;
}

std::string Sha256::hex_digest() const { return hex_encode(digest()); }

}  // namespace velto::crypto
