#include "velto/platform/x11_clipboard.h"

#include <poll.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <xcb/xcb.h>

#include "velto/common/encoding.h"
#include "velto/common/thread.h"

namespace velto::platform::x11_clipboard {
namespace {

using Clock = std::chrono::steady_clock;

// One INCR step, and the size above which text goes out in steps: small enough for
// readers that cap their property requests, large enough to keep the steps few.
constexpr std::size_t kIncrChunk = 256 * 1024;
// A reader stops following an owner that keeps sending beyond this.
constexpr std::size_t kMaxReadBytes = 256u * 1024 * 1024;
constexpr std::size_t kMaxIncrTransfers = 16;
// Far above the PNG of any image the application takes (16,000,000 pixels of RGBA with
// a filter byte a row), far below what would strain the process.
constexpr std::size_t kMaxPngBytes = 96u * 1024 * 1024;

struct FreeDeleter {
  void operator()(void* p) const noexcept { std::free(p); }
};
template <class T>
using XcbReply = std::unique_ptr<T, FreeDeleter>;

struct Disconnect {
  void operator()(xcb_connection_t* c) const noexcept { xcb_disconnect(c); }
};
using Connection = std::unique_ptr<xcb_connection_t, Disconnect>;

struct Atoms {
  xcb_atom_t clipboard = XCB_NONE, utf8 = XCB_NONE, text_plain = XCB_NONE, targets = XCB_NONE, text = XCB_NONE,
             incr = XCB_NONE, property = XCB_NONE, png = XCB_NONE;
};

Result<Connection> connect(xcb_window_t& root) {
  int screen_number = 0;
  Connection c(xcb_connect(nullptr, &screen_number));
  if (!c || xcb_connection_has_error(c.get())) return fail(std::string(kNotSupported));
  auto it = xcb_setup_roots_iterator(xcb_get_setup(c.get()));
  for (int i = 0; it.rem > 0 && i < screen_number; ++i) xcb_screen_next(&it);
  if (it.rem <= 0) return fail(std::string(kNotSupported));
  root = it.data->root;
  return c;
}

Result<Atoms> intern_atoms(xcb_connection_t* c) {
  static constexpr std::array<const char*, 8> names = {"CLIPBOARD", "UTF8_STRING", "text/plain;charset=utf-8",
                                                       "TARGETS",   "TEXT",        "INCR",
                                                       "VELTO_CLIPBOARD_TEXT", "image/png"};
  std::array<xcb_intern_atom_cookie_t, names.size()> cookies{};
  for (std::size_t i = 0; i < names.size(); ++i) {
    cookies[i] = xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(names[i])), names[i]);
  }
  std::array<xcb_atom_t, names.size()> atoms{};
  for (std::size_t i = 0; i < names.size(); ++i) {
    XcbReply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(c, cookies[i], nullptr));
    if (!reply) return fail(other_error("the X11 connection was lost"));
    atoms[i] = reply->atom;
  }
  return Atoms{atoms[0], atoms[1], atoms[2], atoms[3], atoms[4], atoms[5], atoms[6], atoms[7]};
}

xcb_window_t create_window(xcb_connection_t* c, xcb_window_t root) {
  const xcb_window_t window = xcb_generate_id(c);
  const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_create_window(c, XCB_COPY_FROM_PARENT, window, root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                    XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
  return window;
}

std::uint8_t event_type(const xcb_generic_event_t* ev) { return ev->response_type & 0x7f; }

// The next event that `wanted` accepts, or nothing once the deadline passed or the
// connection broke; other events are dropped.
template <class Wanted>
XcbReply<xcb_generic_event_t> wait_event(xcb_connection_t* c, Clock::time_point deadline, Wanted wanted) {
  for (;;) {
    while (xcb_generic_event_t* raw = xcb_poll_for_event(c)) {
      XcbReply<xcb_generic_event_t> ev(raw);
      if (wanted(ev.get())) return ev;
    }
    if (xcb_connection_has_error(c)) return nullptr;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return nullptr;
    pollfd fd{xcb_get_file_descriptor(c), POLLIN, 0};
    ::poll(&fd, 1, static_cast<int>(std::min<long long>(left, 1000)));
  }
}

struct PropertyValue {
  xcb_atom_t type = XCB_NONE;
  std::string bytes;
};

// Reads and deletes a property. `whole` turns false when it holds more than
// `max_bytes`, in which case nothing beyond them is fetched.
std::optional<PropertyValue> take_property(xcb_connection_t* c, xcb_window_t window, xcb_atom_t property,
                                           std::size_t max_bytes, bool& whole) {
  const std::size_t words = std::min<std::size_t>(max_bytes / 4 + 1, 0x1fffffff);
  XcbReply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
      c, xcb_get_property(c, 1, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, static_cast<std::uint32_t>(words)),
      nullptr));
  if (!reply) return std::nullopt;
  PropertyValue out;
  out.type = reply->type;
  const auto length = static_cast<std::size_t>(xcb_get_property_value_length(reply.get()));
  whole = reply->bytes_after == 0 && length <= max_bytes;
  if (!whole) {
    xcb_delete_property(c, window, property);  // what was not fetched is deleted only by asking again
    return out;
  }
  out.bytes.assign(static_cast<const char*>(xcb_get_property_value(reply.get())), length);
  return out;
}

std::string widen_latin1(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char ch : text) {
    if (ch < 0x80) {
      out.push_back(static_cast<char>(ch));
    } else {
      out.push_back(static_cast<char>(0xc0 | (ch >> 6)));
      out.push_back(static_cast<char>(0x80 | (ch & 0x3f)));
    }
  }
  return out;
}

// Latin-1 bytes of UTF-8 text whose every character is below U+0100.
std::optional<std::string> narrow_latin1(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto ch = static_cast<unsigned char>(text[i]);
    if (ch < 0x80) {
      out.push_back(static_cast<char>(ch));
    } else if ((ch == 0xc2 || ch == 0xc3) && i + 1 < text.size()) {
      out.push_back(static_cast<char>(((ch & 0x03) << 6) | (static_cast<unsigned char>(text[++i]) & 0x3f)));
    } else {
      return std::nullopt;
    }
  }
  return out;
}

std::string timeout_error() { return other_error("the selection owner did not answer in time"); }

}  // namespace

std::string other_error(std::string_view description) {
  std::string out = "Unknown error while interacting with the clipboard: ";
  out.append(description);
  return out;
}

namespace {

// The selection's value in one target, or nothing when the owner has none in it. INCR
// transfers are followed; beyond `max_bytes` the read stops with `too_large`.
Result<std::optional<PropertyValue>> convert(xcb_connection_t* c, xcb_window_t window, const Atoms& atoms,
                                             xcb_atom_t target, Clock::time_point deadline, std::size_t max_bytes,
                                             std::string_view too_large) {
  xcb_delete_property(c, window, atoms.property);
  xcb_convert_selection(c, window, atoms.clipboard, target, atoms.property, XCB_CURRENT_TIME);
  xcb_flush(c);
  auto notified = wait_event(c, deadline, [&](const xcb_generic_event_t* ev) {
    if (event_type(ev) != XCB_SELECTION_NOTIFY) return false;
    const auto* n = reinterpret_cast<const xcb_selection_notify_event_t*>(ev);
    return n->requestor == window && n->selection == atoms.clipboard;
  });
  if (!notified) return fail(xcb_connection_has_error(c) ? other_error("the X11 connection was lost") : timeout_error());
  const auto* n = reinterpret_cast<const xcb_selection_notify_event_t*>(notified.get());
  if (n->property == XCB_NONE) return std::optional<PropertyValue>();  // the owner has nothing in this target

  bool whole_value = true;
  auto value = take_property(c, window, atoms.property, max_bytes, whole_value);
  if (!value) return fail(other_error("the X11 connection was lost"));
  if (!whole_value) return fail(other_error(too_large));
  if (value->type == atoms.incr) {
    // Deleting the INCR property (done by take_property) asks for the first step;
    // a step of length zero ends the transfer.
    xcb_flush(c);
    PropertyValue whole;
    for (;;) {
      auto step = wait_event(c, deadline, [&](const xcb_generic_event_t* ev) {
        if (event_type(ev) != XCB_PROPERTY_NOTIFY) return false;
        const auto* p = reinterpret_cast<const xcb_property_notify_event_t*>(ev);
        return p->window == window && p->atom == atoms.property && p->state == XCB_PROPERTY_NEW_VALUE;
      });
      if (!step) return fail(timeout_error());
      auto part = take_property(c, window, atoms.property, max_bytes - whole.bytes.size(), whole_value);
      xcb_flush(c);
      if (!part) return fail(other_error("the X11 connection was lost"));
      if (!whole_value) return fail(other_error(too_large));
      if (part->bytes.empty()) break;
      whole.type = part->type;
      whole.bytes += part->bytes;
    }
    value = std::move(whole);
  }
  return std::optional<PropertyValue>(std::move(*value));
}

struct Session {
  Connection conn;
  xcb_window_t window = XCB_NONE;
  Atoms atoms;
};

// A connection with a window of its own, when the selection has an owner at all.
Result<Session> open_for_reading() {
  xcb_window_t root = XCB_NONE;
  Session s;
  VELTO_TRY_ASSIGN(s.conn, connect(root));
  xcb_connection_t* c = s.conn.get();
  VELTO_TRY_ASSIGN(s.atoms, intern_atoms(c));
  XcbReply<xcb_get_selection_owner_reply_t> owner(
      xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, s.atoms.clipboard), nullptr));
  if (!owner) return fail(other_error("the X11 connection was lost"));
  if (owner->owner == XCB_NONE) return fail(std::string(kContentNotAvailable));
  s.window = create_window(c, root);
  return s;
}

}  // namespace

Result<std::string> read_text(std::chrono::milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  VELTO_TRY_ASSIGN(Session s, open_for_reading());
  xcb_connection_t* c = s.conn.get();
  for (const xcb_atom_t target : {s.atoms.utf8, s.atoms.text_plain, static_cast<xcb_atom_t>(XCB_ATOM_STRING)}) {
    VELTO_TRY_ASSIGN(auto value, convert(c, s.window, s.atoms, target, deadline, kMaxReadBytes,
                                         "the clipboard text is too large"));
    if (!value) continue;  // the owner has no text in this target
    if (value->type == XCB_ATOM_STRING) return widen_latin1(value->bytes);
    if (!is_valid_utf8(value->bytes)) return fail(std::string(kConversionFailure));
    return std::move(value->bytes);
  }
  return fail(std::string(kContentNotAvailable));
}

Result<std::string> read_png(std::chrono::milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  VELTO_TRY_ASSIGN(Session s, open_for_reading());
  xcb_connection_t* c = s.conn.get();
  VELTO_TRY_ASSIGN(auto value, convert(c, s.window, s.atoms, s.atoms.png, deadline, kMaxPngBytes,
                                       "the clipboard image is too large"));
  if (!value) return fail(std::string(kContentNotAvailable));
  return std::move(value->bytes);
}

struct ClipboardOwner::Impl {
  Connection conn;
  xcb_window_t window = XCB_NONE;
  Atoms atoms;
  std::mutex mutex;
  std::string text;  // guarded by mutex
  bool owned = false;  // guarded by mutex
  std::uint64_t generation = 0;  // guarded by mutex; one more for every set_text
  std::atomic<bool> stopping{false};
  std::atomic<bool> serving{false};
  std::thread thread;

  struct Incr {
    xcb_window_t requestor = XCB_NONE;
    xcb_atom_t property = XCB_NONE, type = XCB_NONE;
    std::string data;
    std::size_t offset = 0;
  };
  std::deque<Incr> transfers;  // serving thread only

  void serve();
  void answer(const xcb_selection_request_event_t& request);
  void continue_incr(const xcb_property_notify_event_t& event);
  void send_event(xcb_window_t to, const void* event, std::size_t size) {
    // xcb_send_event always sends 32 bytes, whatever the event's struct size.
    std::array<char, 32> buffer{};
    std::memcpy(buffer.data(), event, std::min(size, buffer.size()));
    xcb_send_event(conn.get(), 0, to, XCB_EVENT_MASK_NO_EVENT, buffer.data());
  }
};

void ClipboardOwner::Impl::serve() {
  xcb_connection_t* c = conn.get();
  while (!stopping.load()) {
    XcbReply<xcb_generic_event_t> ev(xcb_wait_for_event(c));
    if (!ev) break;  // the connection is gone
    switch (event_type(ev.get())) {
      case XCB_SELECTION_REQUEST:
        answer(*reinterpret_cast<const xcb_selection_request_event_t*>(ev.get()));
        break;
      case XCB_PROPERTY_NOTIFY:
        continue_incr(*reinterpret_cast<const xcb_property_notify_event_t*>(ev.get()));
        break;
      case XCB_SELECTION_CLEAR: {
        const auto* clear = reinterpret_cast<const xcb_selection_clear_event_t*>(ev.get());
        if (clear->selection == atoms.clipboard && clear->owner == window) {
          // A clear may arrive after set_text took the selection back: the text is
          // dropped only when no set_text ran since and the server names another owner.
          std::uint64_t seen;
          {
            std::lock_guard lock(mutex);
            seen = generation;
          }
          XcbReply<xcb_get_selection_owner_reply_t> now(
              xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, atoms.clipboard), nullptr));
          if (now && now->owner == window) break;
          std::lock_guard lock(mutex);
          if (generation != seen) break;
          owned = false;
          text.clear();
        }
        break;
      }
      default:
        break;
    }
    xcb_flush(c);
  }
  serving.store(false);
}

void ClipboardOwner::Impl::answer(const xcb_selection_request_event_t& request) {
  xcb_connection_t* c = conn.get();
  xcb_selection_notify_event_t notify{};
  notify.response_type = XCB_SELECTION_NOTIFY;
  notify.time = request.time;
  notify.requestor = request.requestor;
  notify.selection = request.selection;
  notify.target = request.target;
  notify.property = XCB_NONE;
  // Obsolete clients name no property: the target then serves as one.
  const xcb_atom_t property = request.property == XCB_NONE ? request.target : request.property;

  std::optional<std::string> data;
  xcb_atom_t type = XCB_NONE;
  bool latin1_ok = false;
  {
    std::lock_guard lock(mutex);
    if (owned && request.selection == atoms.clipboard && request.owner == window) {
      auto latin1 = narrow_latin1(text);
      latin1_ok = latin1.has_value();
      if (request.target == atoms.targets) {
        std::vector<xcb_atom_t> offered = {atoms.targets, atoms.utf8, atoms.text_plain, atoms.text};
        if (latin1_ok) offered.push_back(XCB_ATOM_STRING);
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, request.requestor, property, XCB_ATOM_ATOM, 32,
                            static_cast<std::uint32_t>(offered.size()), offered.data());
        notify.property = property;
      } else if (request.target == atoms.utf8 || request.target == atoms.text_plain || request.target == atoms.text) {
        data = text;
        type = request.target == atoms.text ? atoms.utf8 : request.target;
      } else if (request.target == XCB_ATOM_STRING && latin1_ok) {
        data = std::move(latin1);
        type = XCB_ATOM_STRING;
      }
    }
  }
  if (data) {
    if (data->size() <= kIncrChunk) {
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, request.requestor, property, type, 8,
                          static_cast<std::uint32_t>(data->size()), data->data());
    } else {
      const std::uint32_t size = static_cast<std::uint32_t>(std::min<std::size_t>(data->size(), UINT32_MAX));
      const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
      xcb_change_window_attributes(c, request.requestor, XCB_CW_EVENT_MASK, &mask);
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, request.requestor, property, atoms.incr, 32, 1, &size);
      // A requestor that went away never deletes its property; the oldest step
      // transfers make room for new ones.
      if (transfers.size() >= kMaxIncrTransfers) transfers.pop_front();
      transfers.push_back(Incr{request.requestor, property, type, std::move(*data), 0});
    }
    notify.property = property;
  }
  send_event(request.requestor, &notify, sizeof notify);
}

void ClipboardOwner::Impl::continue_incr(const xcb_property_notify_event_t& event) {
  if (event.state != XCB_PROPERTY_DELETE) return;
  auto it = std::find_if(transfers.begin(), transfers.end(), [&](const Incr& t) {
    return t.requestor == event.window && t.property == event.atom;
  });
  if (it == transfers.end()) return;
  const std::size_t step = std::min(kIncrChunk, it->data.size() - it->offset);
  xcb_change_property(conn.get(), XCB_PROP_MODE_REPLACE, it->requestor, it->property, it->type, 8,
                      static_cast<std::uint32_t>(step), it->data.data() + it->offset);
  if (step == 0) {
    transfers.erase(it);  // the empty step just written ends the transfer
  } else {
    it->offset += step;
  }
}

ClipboardOwner::ClipboardOwner(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<ClipboardOwner>> ClipboardOwner::create() {
  auto impl = std::make_unique<Impl>();
  xcb_window_t root = XCB_NONE;
  VELTO_TRY_ASSIGN(impl->conn, connect(root));
  VELTO_TRY_ASSIGN(impl->atoms, intern_atoms(impl->conn.get()));
  impl->window = create_window(impl->conn.get(), root);
  xcb_flush(impl->conn.get());
  impl->serving.store(true);
  Impl* raw = impl.get();
  impl->thread = spawn_named("velto-clipboard", [raw] { raw->serve(); });
  return std::unique_ptr<ClipboardOwner>(new ClipboardOwner(std::move(impl)));
}

ClipboardOwner::~ClipboardOwner() {
  impl_->stopping.store(true);
  // Wakes the serving thread, which blocks in its wait for the next event.
  xcb_client_message_event_t wake{};
  wake.response_type = XCB_CLIENT_MESSAGE;
  wake.format = 32;
  wake.window = impl_->window;
  wake.type = impl_->atoms.property;
  impl_->send_event(impl_->window, &wake, sizeof wake);
  xcb_flush(impl_->conn.get());
  if (impl_->thread.joinable()) impl_->thread.join();
}

Status ClipboardOwner::set_text(std::string text) {
  xcb_connection_t* c = impl_->conn.get();
  if (!impl_->serving.load() || xcb_connection_has_error(c)) {
    return fail(other_error("the clipboard serving thread has stopped"));
  }
  {
    std::lock_guard lock(impl_->mutex);
    impl_->text = std::move(text);
    impl_->owned = true;
    ++impl_->generation;
  }
  xcb_set_selection_owner(c, impl_->window, impl_->atoms.clipboard, XCB_CURRENT_TIME);
  XcbReply<xcb_get_selection_owner_reply_t> owner(
      xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, impl_->atoms.clipboard), nullptr));
  if (!owner) return fail(other_error("the X11 connection was lost"));
  if (owner->owner != impl_->window) {
    std::lock_guard lock(impl_->mutex);
    impl_->owned = false;
    return fail(std::string(kOccupied));
  }
  return {};
}

}  // namespace velto::platform::x11_clipboard
