#include "velto/common/panic.h"

#include <atomic>

namespace velto {
namespace {
std::atomic<PanicHook> g_hook{nullptr};
}

void set_panic_hook(PanicHook hook) noexcept { g_hook.store(hook); }

void report_panic(std::string_view what) noexcept {
  if (PanicHook hook = g_hook.load()) hook(what);
}

void report_current_exception() noexcept {
  if (!std::current_exception()) {
    report_panic("unknown exception");
    return;
  }
  try {
    throw;
  } catch (const std::exception& e) {
    report_panic(e.what());
  } catch (...) {
    report_panic("unknown exception");
  }
}

}  // namespace velto
