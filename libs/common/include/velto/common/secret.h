#pragma once
// Secret bytes that wipe themselves (sodium_memzero) when released and never print.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace velto {

class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t size);
  SecretBytes(const std::uint8_t* data, std::size_t size);
  explicit SecretBytes(std::span<const std::uint8_t> bytes) : SecretBytes(bytes.data(), bytes.size()) {}
  SecretBytes(const SecretBytes& other) : SecretBytes(other.data(), other.size()) {}
  SecretBytes& operator=(const SecretBytes& other);
  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  ~SecretBytes();

  std::uint8_t* data() noexcept { return bytes_.data(); }
  const std::uint8_t* data() const noexcept { return bytes_.data(); }
  std::size_t size() const noexcept { return bytes_.size(); }
  bool empty() const noexcept { return bytes_.empty(); }
  std::span<std::uint8_t> span() noexcept { return bytes_; }
  std::span<const std::uint8_t> span() const noexcept { return bytes_; }
  std::uint8_t& operator[](std::size_t i) noexcept { return bytes_[i]; }
  const std::uint8_t& operator[](std::size_t i) const noexcept { return bytes_[i]; }

  // Wipes the contents and leaves an empty value.
  void clear() noexcept;
  // Constant-time comparison of equal-length values.
  bool equals(std::span<const std::uint8_t> other) const noexcept;

 private:
  std::vector<std::uint8_t> bytes_;
};

// Fixed-size key material (32-byte keys and the like).
template <std::size_t N>
class SecretArray {
 public:
  SecretArray() noexcept { wipe(); }
  SecretArray(const SecretArray& o) noexcept { copy_from(o.bytes_); }
  SecretArray& operator=(const SecretArray& o) noexcept {
    if (this != &o) copy_from(o.bytes_);
    return *this;
  }
  ~SecretArray() { wipe(); }

  static constexpr std::size_t size() noexcept { return N; }
  std::uint8_t* data() noexcept { return bytes_; }
  const std::uint8_t* data() const noexcept { return bytes_; }
  std::span<std::uint8_t, N> span() noexcept { return std::span<std::uint8_t, N>(bytes_); }
  std::span<const std::uint8_t, N> span() const noexcept { return std::span<const std::uint8_t, N>(bytes_); }
  std::uint8_t& operator[](std::size_t i) noexcept { return bytes_[i]; }
  const std::uint8_t& operator[](std::size_t i) const noexcept { return bytes_[i]; }
  void wipe() noexcept { secure_wipe(bytes_, N); }

 private:
  static void secure_wipe(void* p, std::size_t n) noexcept;
  void copy_from(const std::uint8_t* src) noexcept {
    for (std::size_t i = 0; i < N; ++i) bytes_[i] = src[i];
  }
  std::uint8_t bytes_[N];
};

void secure_wipe(void* data, std::size_t size) noexcept;

// A growable byte buffer kept from use to use (a channel's record buffer): growing it
// does not zero the new bytes, since they are written before they are read, and
// releasing it wipes the whole allocation, since it may hold decrypted text.
class SecretBuffer {
 public:
  SecretBuffer() = default;
  SecretBuffer(SecretBuffer&& other) noexcept;
  SecretBuffer& operator=(SecretBuffer&& other) noexcept;
  SecretBuffer(const SecretBuffer&) = delete;
  SecretBuffer& operator=(const SecretBuffer&) = delete;
  ~SecretBuffer();

  // `size` bytes whose contents are unspecified; the allocation grows only when it must
  // (and then the old one is wiped before it is released).
  std::span<std::uint8_t> resize(std::size_t size);
  std::uint8_t* data() noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  std::span<std::uint8_t> span() noexcept { return {data_, size_}; }

 private:
  void release() noexcept;
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

template <std::size_t N>
void SecretArray<N>::secure_wipe(void* p, std::size_t n) noexcept {
  ::velto::secure_wipe(p, n);
}

}  // namespace velto
