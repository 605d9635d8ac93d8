#pragma once
// A GLib main context of the calling thread's own, so that bus signals subscribed on
// this thread are dispatched here and nowhere else.

#include <glib.h>

namespace velto::platform {

// A new GLib main context, acquired and pushed as this thread's default for as long as
// the object lives.
class ThreadContext {
 public:
  ThreadContext();
  ~ThreadContext();
  ThreadContext(const ThreadContext&) = delete;
  ThreadContext& operator=(const ThreadContext&) = delete;
  bool acquired() const { return acquired_; }
  GMainContext* get() const { return ctx_; }

 private:
  GMainContext* ctx_;
  bool acquired_ = false;
};

}  // namespace velto::platform
