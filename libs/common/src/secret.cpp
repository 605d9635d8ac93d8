#include "velto/common/secret.h"

#include <sodium.h>

#include <cstring>
#include <utility>

namespace velto {

void secure_wipe(void* data, std::size_t size) noexcept {
  if (data != nullptr && size != 0) sodium_memzero(data, size);
}

SecretBytes::SecretBytes(std::size_t size) : bytes_(size, 0) {}

SecretBytes::SecretBytes(const std::uint8_t* data, std::size_t size)
    : bytes_(size != 0 ? data : nullptr, size != 0 ? data + size : nullptr) {}

SecretBytes& SecretBytes::operator=(const SecretBytes& other) {
  if (this != &other) {
    clear();
    bytes_.assign(other.bytes_.begin(), other.bytes_.end());
  }
  return *this;
}

SecretBytes::SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) {
  other.bytes_.clear();
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    clear();
    bytes_ = std::move(other.bytes_);
    other.bytes_.clear();
  }
  return *this;
}

SecretBytes::~SecretBytes() { clear(); }

void SecretBytes::clear() noexcept {
  secure_wipe(bytes_.data(), bytes_.capacity() ? bytes_.size() : 0);
  bytes_.clear();
  bytes_.shrink_to_fit();
}

SecretBuffer::SecretBuffer(SecretBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

SecretBuffer& SecretBuffer::operator=(SecretBuffer&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

SecretBuffer::~SecretBuffer() { release(); }

std::span<std::uint8_t> SecretBuffer::resize(std::size_t size) {
  if (size > capacity_) {
    // Nothing of the old contents is kept: every user writes the buffer before it reads.
    release();
    data_ = new std::uint8_t[size];
    capacity_ = size;
  }
  size_ = size;
  return {data_, size_};
}

void SecretBuffer::release() noexcept {
  if (data_ != nullptr) {
    secure_wipe(data_, capacity_);
    delete[] data_;
  }
  data_ = nullptr;
  size_ = capacity_ = 0;
}

bool SecretBytes::equals(std::span<const std::uint8_t> other) const noexcept {
  if (other.size() != bytes_.size()) return false;
  if (bytes_.empty()) return true;
  return sodium_memcmp(bytes_.data(), other.data(), bytes_.size()) == 0;
}

}  // namespace velto
