#include "velto/common/thread.h"

#include <pthread.h>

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

}  // namespace velto
