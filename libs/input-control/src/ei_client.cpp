#include "velto/input/ei_client.h"

#include <utility>

namespace velto::input::ei {

std::optional<std::uint64_t> Device::object_of(const std::string& iface) const {
  if (removed.load(std::memory_order_acquire)) return std::nullopt;
  auto it = interfaces.find(iface);
  if (it == interfaces.end()) return std::nullopt;
  return it->second;
}

namespace requests {
// Opcodes of the requests, per interface, in the order the protocol defines them.
OutMessage handshake_version(std::uint32_t version) { return MessageWriter(0, 0).u32(version).finish(); }
OutMessage handshake_finish() { return MessageWriter(0, 1).finish(); }
OutMessage handshake_context_type(std::uint32_t type) { return MessageWriter(0, 2).u32(type).finish(); }
OutMessage handshake_name(std::string_view name) { return MessageWriter(0, 3).str(name).finish(); }
OutMessage handshake_interface_version(std::string_view name, std::uint32_t version) {
  return MessageWriter(0, 4).str(name).u32(version).finish();
}
OutMessage connection_sync(std::uint64_t connection, std::uint64_t callback, std::uint32_t version) {
  return MessageWriter(connection, 0).u64(callback).u32(version).finish();
}
OutMessage pingpong_done(std::uint64_t pingpong, std::uint64_t data) {
  return MessageWriter(pingpong, 0).u64(data).finish();
}
OutMessage seat_bind(std::uint64_t seat, std::uint64_t capabilities) {
  return MessageWriter(seat, 1).u64(capabilities).finish();
}
OutMessage device_start_emulating(std::uint64_t device, std::uint32_t last_serial, std::uint32_t sequence) {
  return MessageWriter(device, 1).u32(last_serial).u32(sequence).finish();
}
OutMessage device_frame(std::uint64_t device, std::uint32_t last_serial, std::uint64_t timestamp_us) {
  return MessageWriter(device, 3).u32(last_serial).u64(timestamp_us).finish();
}
OutMessage device_ready(std::uint64_t device) { return MessageWriter(device, 4).finish(); }
OutMessage pointer_motion_absolute(std::uint64_t object, float x, float y) {
  return MessageWriter(object, 1).f32(x).f32(y).finish();
}
OutMessage button_button(std::uint64_t object, std::uint32_t button, std::uint32_t state) {
  return MessageWriter(object, 1).u32(button).u32(state).finish();
}
OutMessage scroll_scroll(std::uint64_t object, float x, float y) {
  return MessageWriter(object, 1).f32(x).f32(y).finish();
}
OutMessage scroll_discrete(std::uint64_t object, std::int32_t x, std::int32_t y) {
  return MessageWriter(object, 2).i32(x).i32(y).finish();
}
OutMessage keyboard_key(std::uint64_t object, std::uint32_t key, std::uint32_t state) {
  return MessageWriter(object, 1).u32(key).u32(state).finish();
}
OutMessage text_utf8(std::uint64_t object, std::string_view text) {
  return MessageWriter(object, 2).str(text).finish();
}
}  // namespace requests

const std::vector<InterfaceVersion>& announced_interfaces() {
  static const std::vector<InterfaceVersion> v = {
      {"ei_connection", 1}, {"ei_callback", 1},         {"ei_pingpong", 1}, {"ei_seat", 2},
      {"ei_device", 3},     {"ei_pointer", 1},          {"ei_pointer_absolute", 1},
      {"ei_scroll", 1},     {"ei_button", 1},           {"ei_keyboard", 1},
      {"ei_touchscreen", 2}, {"ei_text", 1},
  };
  return v;
}

std::uint32_t EiClient::version_of(const std::string& iface) const {
  auto it = versions_.find(iface);
  return it == versions_.end() ? 0 : it->second;
}

std::uint64_t EiClient::sync() {
  std::uint64_t id = new_id();
  objects_[id] = Object{Kind::callback};
  transport_->queue(requests::connection_sync(connection_, id, 1));
  return id;
}

Result<std::vector<Event>> EiClient::dispatch(InBuffer& in) {
  std::vector<Event> out;
  for (;;) {
    VELTO_TRY_ASSIGN(auto m, in.next());
    if (!m) break;
    VELTO_TRY(handle(*m, in.fds(), out));
  }
  return out;
}

Status EiClient::on_handshake(const InMessage& m, ArgReader& r) {
  switch (m.opcode) {
    case 0: {  // handshake_version
      VELTO_TRY_ASSIGN(std::uint32_t server_version, r.u32());
      if (server_version == 0 || handshake_answered_) return fail(kProtocolError);
      handshake_answered_ = true;
      std::vector<OutMessage> ms;
      ms.push_back(requests::handshake_version(1));
      ms.push_back(requests::handshake_name("Velto"));
      ms.push_back(requests::handshake_context_type(kContextSender));
      for (const auto& iv : announced_interfaces())
        ms.push_back(requests::handshake_interface_version(iv.name, iv.version));
      ms.push_back(requests::handshake_finish());
      for (auto& x : ms) transport_->queue(std::move(x));
      return {};
    }
    case 1: {  // interface_version
      VELTO_TRY_ASSIGN(auto name, r.str());
      VELTO_TRY_ASSIGN(std::uint32_t version, r.u32());
      if (!name) return fail(kProtocolError);
      versions_[*name] = version;
      return {};
    }
    case 2: {  // connection
      VELTO_TRY_ASSIGN(std::uint32_t serial, r.u32());
      VELTO_TRY_ASSIGN(std::uint64_t id, r.u64());
      VELTO_TRY_ASSIGN(std::uint32_t version, r.u32());
      if (!handshake_answered_ || id == 0) return fail(kProtocolError);
      last_serial_ = serial;
      connection_ = id;
      objects_.erase(0);
      objects_[id] = Object{Kind::connection, version};
      phase_ = Phase::running;
      return {};
    }
    default:
      return fail(kProtocolError);
  }
}

Status EiClient::handle(const InMessage& m, std::deque<OwnedFd>& fds, std::vector<Event>& out) {
  ArgReader r(m, fds);
  auto it = objects_.find(m.object);
  if (phase_ == Phase::handshake) {
    if (m.object != 0) return fail(kProtocolError);
    return on_handshake(m, r);
  }
  if (it == objects_.end()) return {};  // an object already gone, or never ours
  Object& o = it->second;
  auto serial = [&]() -> Status {
    VELTO_TRY_ASSIGN(std::uint32_t s, r.u32());
    last_serial_ = s;
    return {};
  };
  auto new_object = [&](std::uint64_t id, Object obj) -> Status {
    // The server names its objects from its own range; a clash is a fault.
    if (id < kServerIdBase || objects_.count(id)) return fail(kProtocolError);
    objects_[id] = std::move(obj);
    return {};
  };
  switch (o.kind) {
    case Kind::handshake:
      return fail(kProtocolError);
    case Kind::connection:
      switch (m.opcode) {
        case 0: {  // disconnected
          VELTO_TRY(serial());
          VELTO_TRY_ASSIGN(std::uint32_t reason, r.u32());
          VELTO_TRY_ASSIGN(auto explanation, r.str());
          out.push_back(events::Disconnected{reason, std::move(explanation)});
          return {};
        }
        case 1: {  // seat
          VELTO_TRY_ASSIGN(std::uint64_t id, r.u64());
          VELTO_TRY_ASSIGN(std::uint32_t version, r.u32());
          auto seat = std::make_shared<Seat>();
          seat->id = id;
          return new_object(id, Object{Kind::seat, version, nullptr, seat});
        }
        case 2: {  // invalid_object
          VELTO_TRY(serial());
          VELTO_TRY_ASSIGN(std::uint64_t id, r.u64());
          (void)id;
          return {};
        }
        case 3: {  // ping
          VELTO_TRY_ASSIGN(std::uint64_t id, r.u64());
          VELTO_TRY_ASSIGN(std::uint32_t version, r.u32());
          (void)version;
          transport_->queue(requests::pingpong_done(id, 0));
          return {};
        }
        default:
          return fail(kProtocolError);
      }
    case Kind::callback: {
      if (m.opcode != 0) return fail(kProtocolError);
      VELTO_TRY_ASSIGN(std::uint64_t data, r.u64());
      std::uint64_t id = m.object;
      objects_.erase(it);
      out.push_back(events::CallbackDone{id, data});
      return {};
    }
    case Kind::pingpong:
      return fail(kProtocolError);
    case Kind::seat: {
      auto seat = o.seat;
      switch (m.opcode) {
        case 0:  // destroyed
          VELTO_TRY(serial());
          objects_.erase(it);
          return {};
        case 1: {  // name
          VELTO_TRY_ASSIGN(auto name, r.str());
          seat->name = std::move(name);
          return {};
        }
        case 2: {  // capability
          VELTO_TRY_ASSIGN(std::uint64_t mask, r.u64());
          VELTO_TRY_ASSIGN(auto iface, r.str());
          if (!iface) return fail(kProtocolError);
          seat->capabilities[*iface] = mask;
          return {};
        }
        case 3:  // done
          out.push_back(events::SeatAdded{*seat});
          return {};
        case 4: {  // device
          VELTO_TRY_ASSIGN(std::uint64_t id, r.u64());
          VELTO_TRY_ASSIGN(std::uint32_t version, r.u32());
          auto dev = std::make_shared<Device>();
          dev->id = id;
          dev->version = version;
          return new_object(id, Object{Kind::device, version, dev, nullptr});
        }
        default:
          return fail(kProtocolError);
      }
    }
    case Kind::device: {
      DevicePtr dev = o.device;
      switch (m.opcode) {
        case 0: {  // destroyed
          VELTO_TRY(serial());
          dev->removed.store(true, std::memory_order_release);
          for (auto& [name, id] : dev->interfaces) objects_.erase(id);
          objects_.erase(m.object);
          pending_mapping_.erase(dev->id);
          if (dev->done) out.push_back(events::DeviceRemoved{dev});
          return {};
        }
        case 1: {  // name
          VELTO_TRY_ASSIGN(auto name, r.str());
          if (!dev->done) dev->name = std::move(name);
          return {};
        }
        case 2: {  // device_type
          VELTO_TRY_ASSIGN(std::uint32_t t, r.u32());
          (void)t;
          return {};
        }
        case 3: {  // dimensions
          VELTO_TRY_ASSIGN(std::uint32_t w, r.u32());
          VELTO_TRY_ASSIGN(std::uint32_t h, r.u32());
          (void)w, (void)h;
          return {};
        }
        case 4: {  // region
          Region reg;
          VELTO_TRY_ASSIGN(reg.x, r.u32());
          VELTO_TRY_ASSIGN(reg.y, r.u32());
          VELTO_TRY_ASSIGN(reg.width, r.u32());
          VELTO_TRY_ASSIGN(reg.height, r.u32());
          VELTO_TRY_ASSIGN(reg.scale, r.f32());
          auto pm = pending_mapping_.find(dev->id);
          if (pm != pending_mapping_.end()) {
            reg.mapping_id = std::move(pm->second);
            pending_mapping_.erase(pm);
          }
          if (!dev->done) dev->regions.push_back(std::move(reg));
          return {};
        }
        case 5: {  // interface
          VELTO_TRY_ASSIGN(std::uint64_t id, r.u64());
          VELTO_TRY_ASSIGN(auto name, r.str());
          VELTO_TRY_ASSIGN(std::uint32_t version, r.u32());
          if (!name || dev->done) return fail(kProtocolError);
          static const std::map<std::string, Kind> kinds = {
              {"ei_pointer", Kind::pointer},   {"ei_pointer_absolute", Kind::pointer_absolute},
              {"ei_scroll", Kind::scroll},     {"ei_button", Kind::button},
              {"ei_keyboard", Kind::keyboard}, {"ei_touchscreen", Kind::touchscreen},
              {"ei_text", Kind::text}};
          auto k = kinds.find(*name);
          if (k == kinds.end()) return fail(kProtocolError);
          VELTO_TRY(new_object(id, Object{k->second, version, dev, nullptr}));
          dev->interfaces[*name] = id;
          return {};
        }
        case 6:  // done
          if (dev->done) return fail(kProtocolError);
          dev->done = true;
          out.push_back(events::DeviceAdded{dev});
          return {};
        case 7:  // resumed
          VELTO_TRY(serial());
          if (dev->done) out.push_back(events::DeviceResumed{dev});
          return {};
        case 8:  // paused
          VELTO_TRY(serial());
          if (dev->done) out.push_back(events::DevicePaused{dev});
          return {};
        case 9: {  // start_emulating (receiver contexts only)
          VELTO_TRY(serial());
          VELTO_TRY_ASSIGN(std::uint32_t seq, r.u32());
          (void)seq;
          return {};
        }
        case 10:  // stop_emulating
          return serial();
        case 11: {  // frame
          VELTO_TRY(serial());
          VELTO_TRY_ASSIGN(std::uint64_t ts, r.u64());
          (void)ts;
          return {};
        }
        case 12: {  // region_mapping_id: names the region that follows
          VELTO_TRY_ASSIGN(auto id, r.str());
          pending_mapping_[dev->id] = std::move(id);
          return {};
        }
        default:
          return fail(kProtocolError);
      }
    }
    case Kind::keyboard: {
      DevicePtr dev = o.device;
      switch (m.opcode) {
        case 0:
          VELTO_TRY(serial());
          // A listed device is read by other threads; only its removed flag changes.
          if (!dev->done) dev->interfaces.erase(kKeyboard);
          objects_.erase(it);
          return {};
        case 1: {  // keymap
          Keymap km;
          VELTO_TRY_ASSIGN(km.type, r.u32());
          VELTO_TRY_ASSIGN(km.size, r.u32());
          VELTO_TRY_ASSIGN(OwnedFd fd, r.fd());
          km.fd = std::make_shared<OwnedFd>(std::move(fd));
          if (!dev->done) dev->keymap = std::move(km);
          return {};
        }
        case 2: {  // key (receiver contexts only)
          VELTO_TRY_ASSIGN(std::uint32_t key, r.u32());
          VELTO_TRY_ASSIGN(std::uint32_t state, r.u32());
          (void)key, (void)state;
          return {};
        }
        case 3: {  // modifiers
          events::KeyboardModifiers ev;
          ev.device = dev;
          VELTO_TRY(serial());
          VELTO_TRY_ASSIGN(ev.depressed, r.u32());
          VELTO_TRY_ASSIGN(ev.locked, r.u32());
          VELTO_TRY_ASSIGN(ev.latched, r.u32());
          VELTO_TRY_ASSIGN(ev.group, r.u32());
          out.push_back(std::move(ev));
          return {};
        }
        default:
          return fail(kProtocolError);
      }
    }
    default: {
      // The remaining interfaces: all this client needs is their destroyed event and
      // that an opcode is one the interface has.
      static const std::map<Kind, std::pair<const char*, std::uint32_t>> counts = {
          {Kind::pointer, {"ei_pointer", 2}},   {Kind::pointer_absolute, {"ei_pointer_absolute", 2}},
          {Kind::scroll, {"ei_scroll", 4}},     {Kind::button, {"ei_button", 2}},
          {Kind::touchscreen, {"ei_touchscreen", 5}}, {Kind::text, {"ei_text", 3}}};
      const auto& [name, count] = counts.at(o.kind);
      if (m.opcode >= count) return fail(kProtocolError);
      if (m.opcode == 0) {
        VELTO_TRY(serial());
        if (!o.device->done) o.device->interfaces.erase(name);
        objects_.erase(it);
      }
      return {};
    }
  }
}

}  // namespace velto::input::ei
