#pragma once
// One X11 protocol connection (XCB) with the screen its display name chose. Every
// request error comes back as a value, and losing the server never ends the process.

#include <cstdint>

struct xcb_connection_t;
struct xcb_screen_t;

namespace velto::platform {

class X11Connection {
 public:
  // Takes over `connection`, which must not be null.
  X11Connection(xcb_connection_t* connection, int screen_number);
  X11Connection(X11Connection&& other) noexcept;
  X11Connection& operator=(X11Connection&& other) noexcept;
  X11Connection(const X11Connection&) = delete;
  X11Connection& operator=(const X11Connection&) = delete;
  ~X11Connection();

  xcb_connection_t* get() const { return connection_; }
  int screen_number() const { return screen_number_; }
  // The default screen from the setup data; null only if the server sent none for it.
  const xcb_screen_t* screen() const { return screen_; }
  uint32_t root() const;
  // True once the connection broke (the server went away or the stream is corrupt).
  bool broken() const;

 private:
  xcb_connection_t* connection_ = nullptr;
  int screen_number_ = 0;
  const xcb_screen_t* screen_ = nullptr;
};

}  // namespace velto::platform
