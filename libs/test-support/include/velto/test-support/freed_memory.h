#pragma once
// Finds secret text left behind in freed memory. Including this header replaces the
// global operator new and delete of the test program (include it in ONE file of a
// program only): while a FreedMemoryWatch lives, every block handed back to operator
// delete is searched for the watched text first. A self-wiping buffer has already
// cleared its bytes by then; a string that grew or a temporary copy has not.

#include <malloc.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

namespace velto::testing {

class FreedMemoryWatch {
 public:
  // Watches for `text` (at most 128 bytes, at least 8).
  explicit FreedMemoryWatch(std::string_view text) {
    length_ = text.size() < sizeof pattern_ ? text.size() : sizeof pattern_;
    std::memcpy(pattern_, text.data(), length_);
    hits_.store(0);
    active_.store(length_ >= 8);
  }
  ~FreedMemoryWatch() { active_.store(false); }
  FreedMemoryWatch(const FreedMemoryWatch&) = delete;
  FreedMemoryWatch& operator=(const FreedMemoryWatch&) = delete;

  // Freed blocks that still held the text.
  int hits() const { return hits_.load(); }

  static void inspect(void* block) noexcept {
    if (block == nullptr || !active_.load(std::memory_order_relaxed)) return;
    const std::size_t size = ::malloc_usable_size(block);
    if (size >= length_ && ::memmem(block, size, pattern_, length_) != nullptr) hits_.fetch_add(1);
  }

 private:
  static inline std::atomic<bool> active_{false};
  static inline std::atomic<int> hits_{0};
  static inline char pattern_[128] = {};
  static inline std::size_t length_ = 0;
};

}  // namespace velto::testing

// Both sides are malloc and free here, which the compiler cannot see across inlining.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return std::malloc(size == 0 ? 1 : size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return std::malloc(size == 0 ? 1 : size); }
void operator delete(void* p) noexcept {
  velto::testing::FreedMemoryWatch::inspect(p);
  std::free(p);
}
void operator delete[](void* p) noexcept { ::operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { ::operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { ::operator delete(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { ::operator delete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { ::operator delete(p); }
#pragma GCC diagnostic pop
