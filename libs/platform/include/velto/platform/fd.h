#pragma once
// File descriptors: the one owner type every module closes its descriptors with, and
// the one loop that writes a buffer whole. Both use plain system calls only, so the
// panic path may call write_all from a signal handler.

#include <cstdint>
#include <span>
#include <string_view>

namespace velto::platform {

// Owns one descriptor and closes it on destruction; movable, not copyable.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.release();
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now; false when the close reported an error.
  bool reset() noexcept;

 private:
  int fd_;
};

// Writes every byte, retrying after EINTR and short writes. False on an error (errno
// tells which; EIO when the descriptor took nothing).
bool write_all(int fd, std::span<const std::uint8_t> bytes) noexcept;
inline bool write_all(int fd, std::string_view bytes) noexcept {
  return write_all(fd, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace velto::platform
