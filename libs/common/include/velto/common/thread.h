#pragma once
// Named threads. Every thread of the program is called "velto-..."; the full name is
// kept for logs, and only the copy given to the kernel (pthread_setname_np) is cut to
// its 15-byte limit.

#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace velto {

inline constexpr std::size_t kKernelThreadNameMax = 15;

void set_current_thread_name(std::string_view name);

// The full name given to set_current_thread_name on this thread ("" when none).
const std::string& current_thread_name();

// `name` cut to at most 15 bytes without splitting a UTF-8 sequence.
std::string kernel_thread_name(std::string_view name);

template <class F>
std::thread spawn_named(std::string name, F&& fn) {
  return std::thread([name = std::move(name), fn = std::forward<F>(fn)]() mutable {
    set_current_thread_name(name);
    std::move(fn)();
  });
}

}  // namespace velto
