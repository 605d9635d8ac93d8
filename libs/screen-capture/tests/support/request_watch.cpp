/*
 * Records image requests over two X connections: one creates and ends the recording, the other
 * brings the recorded requests to a callback that sorts them into images and markers. The
 * constructor pumps until the server reports the start of data or time runs out. To count, the
 * watch sends a 1x1 request over a third connection and pumps until the recording shows it, so
 * requests handled earlier are already included.
 */
#include "support/request_watch.h"

#include <poll.h>

#include <chrono>
#include <cstdint>

#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/extensions/record.h>
#include <xcb/xcb.h>

namespace velto::testing {

struct GetImageWatch::State {
  Display* control = nullptr;
  Display* data = nullptr;
  XRecordContext context = 0;
  bool started = false;
  int shm_opcode = -1;  // MIT-SHM's major opcode, when the server has it
  int images = 0;   // GetImage and ShmGetImage requests other than markers
  int markers = 0;  // 1x1 GetImage requests
  bool ok = false;

  // Runs inside XRecordProcessReplies, on the thread that pumps, so the counters need no lock.
  // Each delivered block has to be freed here.
  static void on_data(XPointer closure, XRecordInterceptData* d) {
    auto* s = reinterpret_cast<State*>(closure);
    if (d->category == XRecordStartOfData) s->started = true;
    // data_len counts 4-byte units. The size fields end at byte 16, so shorter requests are not
    // read.
    if (d->category == XRecordFromClient && d->data_len * 4 >= 16) {
      const uint8_t* req = d->data;
      constexpr uint8_t kShmGetImage = 4;
      if (s->shm_opcode >= 0 && req[0] == s->shm_opcode && req[1] == kShmGetImage) {
        s->images += 1;
      } else if (req[0] == X_GetImage) {
        // Low byte first: 0x80, 0x07 gives 1920.
        const uint16_t w = static_cast<uint16_t>(req[12] | req[13] << 8);
        const uint16_t h = static_cast<uint16_t>(req[14] | req[15] << 8);
        (w == 1 && h == 1 ? s->markers : s->images) += 1;
      }
    }
    XRecordFreeData(d);
  }

  template <class Pred>
  bool pump(Pred done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      pollfd p{ConnectionNumber(data), POLLIN, 0};
      // Waits at most 50 ms a round, so the 5 second deadline is checked even when nothing
      // arrives.
      poll(&p, 1, 50);
      XRecordProcessReplies(data);
    }
    return true;
  }
};

GetImageWatch::GetImageWatch() : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.control = XOpenDisplay(nullptr);
  s.data = XOpenDisplay(nullptr);
  if (!s.control || !s.data) return;
  int major, minor;
  if (!XRecordQueryVersion(s.control, &major, &minor)) return;
  int event, error;
  if (!XQueryExtension(s.control, "MIT-SHM", &s.shm_opcode, &event, &error)) s.shm_opcode = -1;
  XRecordRange* ranges[2] = {XRecordAllocRange(), nullptr};
  ranges[0]->core_requests.first = X_GetImage;
  ranges[0]->core_requests.last = X_GetImage;
  int count = 1;
  if (s.shm_opcode >= 0) {
    ranges[1] = XRecordAllocRange();
    ranges[1]->ext_requests.ext_major.first = static_cast<unsigned char>(s.shm_opcode);
    ranges[1]->ext_requests.ext_major.last = static_cast<unsigned char>(s.shm_opcode);
    ranges[1]->ext_requests.ext_minor.first = 4;
    ranges[1]->ext_requests.ext_minor.last = 4;
    count = 2;
  }
  XRecordClientSpec clients = XRecordAllClients;
  s.context = XRecordCreateContext(s.control, 0, &clients, 1, ranges, count);
  for (XRecordRange* r : ranges) {
    if (r) XFree(r);
  }
  if (!s.context) return;
  // The server must know the context before the other connection enables it.
  XSync(s.control, False);
  if (!XRecordEnableContextAsync(s.data, s.context, &State::on_data, reinterpret_cast<XPointer>(&s))) return;
  s.ok = s.pump([&] { return s.started; });
}

GetImageWatch::~GetImageWatch() {
  State& s = *state_;
  if (s.context) {
    XRecordDisableContext(s.control, s.context);
    XSync(s.control, False);
    XRecordFreeContext(s.control, s.context);
  }
  if (s.data) XCloseDisplay(s.data);
  if (s.control) XCloseDisplay(s.control);
}

bool GetImageWatch::ok() const { return state_->ok; }

int GetImageWatch::count() {
  State& s = *state_;
  // Taken before the marker is sent; the total is cumulative, and -1 means the marker never showed
  // up in time.
  const int want = s.markers + 1;
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  free(xcb_get_image_reply(c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, 0, 0, 1, 1, ~0u), nullptr));
  xcb_disconnect(c);
  if (!s.pump([&] { return s.markers >= want; })) return -1;
  return s.images;
}

}  // namespace velto::testing
