/*
 * Ties an xcb connection's lifetime to one owning object, which disconnects it on destruction or
 * when another is moved in. The screen is looked up at construction and points into setup data
 * owned by the connection, so a move transfers and clears both pointers together.
 */
#include "velto/platform/x11_connection.h"

#include <utility>

#include <xcb/xcb.h>

namespace velto::platform {
namespace {

const xcb_screen_t* find_screen(xcb_connection_t* c, int number) {
  const xcb_setup_t* setup = xcb_get_setup(c);
  if (!setup || number < 0) return nullptr;
  auto it = xcb_setup_roots_iterator(setup);
  for (int i = 0; it.rem > 0; xcb_screen_next(&it), ++i) {
    if (i == number) return it.data;
  }
  return nullptr;
}

}  // namespace

X11Connection::X11Connection(xcb_connection_t* connection, int screen_number)
    : connection_(connection), screen_number_(screen_number),
      screen_(find_screen(connection, screen_number)) {}

X11Connection::X11Connection(X11Connection&& other) noexcept
    : connection_(std::exchange(other.connection_, nullptr)),
      screen_number_(other.screen_number_),
      screen_(std::exchange(other.screen_, nullptr)) {}

X11Connection& X11Connection::operator=(X11Connection&& other) noexcept {
  if (this != &other) {
    // Disconnect before the handle is overwritten, or the old connection would leak.
    if (connection_) xcb_disconnect(connection_);
    connection_ = std::exchange(other.connection_, nullptr);
    screen_number_ = other.screen_number_;
    screen_ = std::exchange(other.screen_, nullptr);
  }
  return *this;
}

X11Connection::~X11Connection() {
  if (connection_) xcb_disconnect(connection_);
}

// Without a matching screen, or after a move, this gives 0, which is no valid window.
uint32_t X11Connection::root() const { return screen_ ? screen_->root : 0; }

bool X11Connection::broken() const {
  return !connection_ || xcb_connection_has_error(connection_) != 0;
}

}  // namespace velto::platform
