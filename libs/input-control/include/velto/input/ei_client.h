#pragma once
// The client side of the EI protocol as a sender context: the requests it sends and
// the bookkeeping that turns the server's events into device-level events.
//
// EiClient is driven by one thread (the one that reads the socket): `dispatch` takes
// every whole message from the buffer, answers pings, follows the handshake, seats and
// devices, and returns the device-level events in order. Request builders are plain
// functions so that other threads can write through the shared transport.

#include "velto/common/result.h"
#include "velto/input/ei_wire.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace velto::input::ei {

// Interface names as the protocol spells them.
inline constexpr const char* kPointerAbsolute = "ei_pointer_absolute";
inline constexpr const char* kKeyboard = "ei_keyboard";
inline constexpr const char* kButton = "ei_button";
inline constexpr const char* kScroll = "ei_scroll";
inline constexpr const char* kText = "ei_text";

inline constexpr std::uint32_t kContextSender = 2;

struct Region {
  std::uint32_t x = 0, y = 0, width = 0, height = 0;
  float scale = 1.0f;
  std::optional<std::string> mapping_id;
};

struct Keymap {
  std::uint32_t type = 0;
  std::uint32_t size = 0;
  std::shared_ptr<OwnedFd> fd;
};

// A device as the server described it up to its `done`. Compared by identity.
struct Device {
  std::uint64_t id = 0;
  std::uint32_t version = 0;
  std::optional<std::string> name;
  std::map<std::string, std::uint64_t> interfaces;  // interface name -> object id
  std::vector<Region> regions;
  std::optional<Keymap> keymap;
  bool done = false;
  // Set when the server destroyed the device; it then offers nothing.
  std::atomic<bool> removed{false};

  std::optional<std::uint64_t> object_of(const std::string& iface) const;
  bool offers(const std::string& iface) const { return object_of(iface).has_value(); }
};
using DevicePtr = std::shared_ptr<Device>;

struct Seat {
  std::uint64_t id = 0;
  std::optional<std::string> name;
  std::map<std::string, std::uint64_t> capabilities;  // interface name -> mask
};

namespace events {
struct Disconnected {
  std::uint32_t reason = 0;
  std::optional<std::string> explanation;
};
struct SeatAdded {
  Seat seat;
};
struct DeviceAdded {
  DevicePtr device;
};
struct DeviceRemoved {
  DevicePtr device;
};
struct DevicePaused {
  DevicePtr device;
};
struct DeviceResumed {
  DevicePtr device;
};
struct KeyboardModifiers {
  DevicePtr device;
  std::uint32_t depressed = 0, locked = 0, latched = 0, group = 0;
};
struct CallbackDone {
  std::uint64_t callback = 0;
  std::uint64_t data = 0;
};
}  // namespace events

using Event = std::variant<events::Disconnected, events::SeatAdded, events::DeviceAdded,
                           events::DeviceRemoved, events::DevicePaused, events::DeviceResumed,
                           events::KeyboardModifiers, events::CallbackDone>;

// The requests, one builder each.
namespace requests {
OutMessage handshake_version(std::uint32_t version);
OutMessage handshake_finish();
OutMessage handshake_context_type(std::uint32_t type);
OutMessage handshake_name(std::string_view name);
OutMessage handshake_interface_version(std::string_view name, std::uint32_t version);
OutMessage connection_sync(std::uint64_t connection, std::uint64_t callback, std::uint32_t version);
OutMessage pingpong_done(std::uint64_t pingpong, std::uint64_t data);
OutMessage seat_bind(std::uint64_t seat, std::uint64_t capabilities);
OutMessage device_start_emulating(std::uint64_t device, std::uint32_t last_serial, std::uint32_t sequence);
OutMessage device_frame(std::uint64_t device, std::uint32_t last_serial, std::uint64_t timestamp_us);
OutMessage device_ready(std::uint64_t device);
OutMessage pointer_motion_absolute(std::uint64_t object, float x, float y);
OutMessage button_button(std::uint64_t object, std::uint32_t button, std::uint32_t state);
OutMessage scroll_scroll(std::uint64_t object, float x, float y);
OutMessage scroll_discrete(std::uint64_t object, std::int32_t x, std::int32_t y);
OutMessage keyboard_key(std::uint64_t object, std::uint32_t key, std::uint32_t state);
OutMessage text_utf8(std::uint64_t object, std::string_view text);
}  // namespace requests

// The interface versions this client announces.
struct InterfaceVersion {
  const char* name;
  std::uint32_t version;
};
const std::vector<InterfaceVersion>& announced_interfaces();

class EiClient {
 public:
  enum class Phase { handshake, running };

  explicit EiClient(std::shared_ptr<EiTransport> transport) : transport_(std::move(transport)) {}

  // Decodes every whole message in `in`. A malformed message, an unknown opcode on a
  // known object, a missing descriptor or an event the handshake does not accept is
  // the protocol error. Events for unknown objects are skipped.
  Result<std::vector<Event>> dispatch(InBuffer& in);

  Phase phase() const { return phase_; }
  std::uint32_t last_serial() const { return last_serial_; }
  std::uint64_t connection_id() const { return connection_; }
  // Version agreed for an interface (0 when the server named none).
  std::uint32_t version_of(const std::string& iface) const;

  // Queues ei_connection.sync and returns the callback's id.
  std::uint64_t sync();
  std::uint64_t new_id() { return next_id_++; }
  EiTransport& transport() { return *transport_; }

 private:
  enum class Kind {
    handshake, connection, callback, pingpong, seat, device, pointer, pointer_absolute,
    scroll, button, keyboard, touchscreen, text
  };
  struct Object {
    explicit Object(Kind k = Kind::handshake, std::uint32_t v = 1, DevicePtr d = {},
                    std::shared_ptr<Seat> s = {})
        : kind(k), version(v), device(std::move(d)), seat(std::move(s)) {}
    Kind kind;
    std::uint32_t version;
    DevicePtr device;            // for a device and its interfaces
    std::shared_ptr<Seat> seat;  // for a seat
  };
  Status handle(const InMessage& m, std::deque<OwnedFd>& fds, std::vector<Event>& out);
  Status on_handshake(const InMessage& m, ArgReader& r);

  std::shared_ptr<EiTransport> transport_;
  Phase phase_ = Phase::handshake;
  bool handshake_answered_ = false;
  std::map<std::string, std::uint32_t> versions_;
  std::map<std::uint64_t, Object> objects_{{0, Object(Kind::handshake)}};
  std::uint64_t connection_ = 0;
  std::uint64_t next_id_ = 1;
  std::uint32_t last_serial_ = 0;
  std::map<std::uint64_t, std::optional<std::string>> pending_mapping_;  // device -> id for next region
};

}  // namespace velto::input::ei
