#include "support/foreign_clipboard_owner.h"

#include <gtest/gtest.h>
// After gtest: Xlib defines None, Bool and Status as macros.
#include <X11/Xlib.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace velto::commands::testing_support {

struct ForeignClipboardOwner::Impl {
  std::map<std::string, Answer> answers;
  Display* display = nullptr;
  Window window = 0;
  std::thread thread;
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::condition_variable cv;
  bool hold = false;
  int requests = 0;

  void serve() {
    while (!stop) {
      if (XPending(display) == 0) {
        pollfd fd{ConnectionNumber(display), POLLIN, 0};
        ::poll(&fd, 1, 20);
        continue;
      }
      XEvent ev;
      XNextEvent(display, &ev);
      if (ev.type != SelectionRequest) continue;
      {
        std::unique_lock lock(mutex);
        ++requests;
        cv.notify_all();
        cv.wait(lock, [this] { return !hold || stop; });
      }
      answer(ev.xselectionrequest);
    }
  }

  void answer(const XSelectionRequestEvent& request) {
    XSelectionEvent notify{};
    notify.type = SelectionNotify;
    notify.requestor = request.requestor;
    notify.selection = request.selection;
    notify.target = request.target;
    notify.time = request.time;
    notify.property = None;
    char* name = XGetAtomName(display, request.target);
    auto it = answers.find(name);
    XFree(name);
    if (it != answers.end()) {
      const Atom type = XInternAtom(display, it->second.type.c_str(), False);
      XChangeProperty(display, request.requestor, request.property, type, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(it->second.bytes.data()),
                      static_cast<int>(it->second.bytes.size()));
      notify.property = request.property;
    }
    XSendEvent(display, request.requestor, False, 0, reinterpret_cast<XEvent*>(&notify));
    XFlush(display);
  }
};

ForeignClipboardOwner::ForeignClipboardOwner(std::map<std::string, Answer> answers, bool hold)
    : impl_(std::make_unique<Impl>()) {
  impl_->answers = std::move(answers);
  impl_->hold = hold;
  impl_->display = XOpenDisplay(nullptr);
  if (impl_->display == nullptr) {
    ADD_FAILURE() << "no X display";
    return;
  }
  Display* d = impl_->display;
  impl_->window = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  const Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
  XSetSelectionOwner(d, clipboard, impl_->window, CurrentTime);
  EXPECT_EQ(XGetSelectionOwner(d, clipboard), impl_->window);
  XSync(d, False);
  impl_->thread = std::thread([impl = impl_.get()] { impl->serve(); });
}

ForeignClipboardOwner::~ForeignClipboardOwner() {
  if (impl_->display == nullptr) return;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stop = true;
    impl_->cv.notify_all();
  }
  impl_->thread.join();
  XDestroyWindow(impl_->display, impl_->window);
  XSync(impl_->display, False);
  XCloseDisplay(impl_->display);
}

void ForeignClipboardOwner::wait_for_request() {
  std::unique_lock lock(impl_->mutex);
  ASSERT_TRUE(impl_->cv.wait_for(lock, std::chrono::seconds(20), [this] { return impl_->requests > 0; }));
}

bool ForeignClipboardOwner::owns_selection() const {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return false;
  const bool owns = XGetSelectionOwner(d, XInternAtom(d, "CLIPBOARD", False)) == impl_->window;
  XCloseDisplay(d);
  return owns;
}

void ForeignClipboardOwner::release() {
  std::lock_guard lock(impl_->mutex);
  impl_->hold = false;
  impl_->cv.notify_all();
}

}  // namespace velto::commands::testing_support
