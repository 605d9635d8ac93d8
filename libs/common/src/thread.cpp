#include "velto/common/thread.h"

#include <pthread.h>
#include <unistd.h>

#include <climits>

namespace velto {
namespace {
thread_local std::string t_name;
}

std::string kernel_thread_name(std::string_view name) {
  std::size_t n = name.size() < kKernelThreadNameMax ? name.size() : kKernelThreadNameMax;
  if (n < name.size()) {
    // Back off over continuation bytes so the kernel never sees half a character.
    while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
  }
  std::string out(name.substr(0, n));
  // The kernel name ends at the first NUL anyway; say so explicitly.
  if (auto nul = out.find('\0'); nul != std::string::npos) out.resize(nul);
  return out;
}

void set_current_thread_name(std::string_view name) {
  t_name.assign(name);
  pthread_setname_np(pthread_self(), kernel_thread_name(name).c_str());
}

const std::string& current_thread_name() { return t_name; }

namespace detail {

Result<pthread_t> start_thread(std::size_t stack_size, void* (*entry)(void*), void* arg) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return fail("thread_spawn_failed");
  if (stack_size != 0) {
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const auto least = static_cast<std::size_t>(PTHREAD_STACK_MIN);
    std::size_t size = stack_size < least ? least : stack_size;
    size = (size + page - 1) / page * page;
    if (pthread_attr_setstacksize(&attr, size) != 0) {
      pthread_attr_destroy(&attr);
      return fail("thread_spawn_failed");
    }
  }
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, entry, arg);
  pthread_attr_destroy(&attr);
  if (rc != 0) return fail("thread_spawn_failed");
  return thread;
}

}  // namespace detail

}  // namespace velto
