#include "velto/platform/thread_context.h"

namespace velto::platform {

ThreadContext::ThreadContext() : ctx_(g_main_context_new()) {
  acquired_ = g_main_context_acquire(ctx_);
  if (acquired_) g_main_context_push_thread_default(ctx_);
}

ThreadContext::~ThreadContext() {
  if (acquired_) {
    g_main_context_pop_thread_default(ctx_);
    g_main_context_release(ctx_);
  }
  g_main_context_unref(ctx_);
}

}  // namespace velto::platform
