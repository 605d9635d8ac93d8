// unity: own
#include "velto/input/eis_client_thread.h"

#include <algorithm>
#include <thread>

namespace velto::input::ei {

namespace {
constexpr const char* kUnavailable = "input_wayland_unavailable";

bool has(const std::vector<DevicePtr>& v, const DevicePtr& d) { return std::find(v.begin(), v.end(), d) != v.end(); }
void erase(std::vector<DevicePtr>& v, const DevicePtr& d) { v.erase(std::remove(v.begin(), v.end(), d), v.end()); }

class ClientRun {
 public:
  ClientRun(EisClientParts parts, EisClientTiming timing)
      : p_(std::move(parts)), timing_(timing), client_(p_.transport),
        deadline_(std::chrono::steady_clock::now() + timing.deadline) {}

  // Success once ready; the failure code otherwise; nothing when stopped.
  Result<bool> run(OneshotSender<Status>& report) {
    VELTO_TRY(handshake());
    VELTO_TRY(handle_pending());
    p_.last_serial->store(client_.last_serial());
    bool reported = false;
    bool sync_sent = false;
    std::uint64_t sync_id = 0;
    bool synced = false;
    while (!p_.stop->load()) {
      VELTO_TRY(read());
      VELTO_TRY_ASSIGN(auto evs, client_.dispatch(in_));
      p_.last_serial->store(client_.last_serial());
      for (auto& ev : evs) {
        if (auto* done = std::get_if<events::CallbackDone>(&ev)) {
          if (sync_sent && done->callback == sync_id) synced = true;
          continue;
        }
        VELTO_TRY(handle(ev));
      }
      VELTO_TRY(p_.transport->flush());
      if (!reported) {
        if (!sync_sent && ready()) {
          sync_id = client_.sync();
          sync_sent = true;
          VELTO_TRY(p_.transport->flush());
        }
        if (sync_sent && synced) {
          (void)report.send(Status{});
          reported = true;
        } else if (std::chrono::steady_clock::now() >= deadline_) {
          return fail("input_wayland_devices_timeout");
        }
      }
      std::this_thread::sleep_for(timing_.pass);
    }
    return false;
  }

  void clear_resumed() {
    std::lock_guard lk(p_.state->mu);
    p_.state->resumed.clear();
  }

 private:
  Status read() {
    auto r = p_.transport->read(in_);
    if (!r) return r.failure();
    return {};
  }

  Status handshake() {
    while (client_.phase() == EiClient::Phase::handshake) {
      if (p_.stop->load() || std::chrono::steady_clock::now() >= deadline_)
        return fail("input_wayland_handshake_timeout");
      VELTO_TRY(read());
      // Whatever follows the connection event stays in the buffer for the running loop.
      VELTO_TRY(dispatch_handshake());
      if (client_.phase() == EiClient::Phase::running) break;
      if (auto f = p_.transport->flush(); !f) return fail(kUnavailable);
      std::this_thread::sleep_for(timing_.pass);
    }
    if (auto f = p_.transport->flush(); !f) return fail(kUnavailable);
    return {};
  }

  // Handshake events only: stops at the connection event.
  Status dispatch_handshake() {
    // The client's dispatch accepts only handshake events before the connection; the
    // events after it are device-level and none is expected yet, but they are kept.
    VELTO_TRY_ASSIGN(auto evs, client_.dispatch(in_));
    pending_.insert(pending_.end(), evs.begin(), evs.end());
    return {};
  }

  bool ready() {
    std::lock_guard lk(p_.state->mu);
    bool kb = false, ptr = false;
    for (const auto& d : p_.state->resumed) {
      kb = kb || d->offers(kKeyboard);
      ptr = ptr || d->offers(kPointerAbsolute);
    }
    return kb && ptr;
  }

  Status load_keymap(const DevicePtr& d) {
    VELTO_TRY_ASSIGN(std::string text, read_keymap_text(d->keymap->fd->get(), d->keymap->size));
    keymap_ = compile_keymap(text);
    std::lock_guard lk(p_.state->mu);
    p_.state->keymap_device = d;
    if (keymap_) {
      auto codes = build_keysym_table(keymap_.get(), 0, 0, 0);
      p_.state->keysyms = std::move(codes.table);
      p_.state->left_shift = codes.left_shift;
      p_.state->right_alt = codes.right_alt;
    }
    return {};
  }

  Status handle(const Event& ev) {
    auto& st = *p_.state;
    if (std::holds_alternative<events::Disconnected>(ev)) return fail("input_wayland_disconnected");
    if (auto* s = std::get_if<events::SeatAdded>(&ev)) {
      p_.transport->queue(requests::seat_bind(s->seat.id, seat_bind_mask(s->seat)));
      return {};
    }
    if (auto* a = std::get_if<events::DeviceAdded>(&ev)) {
      if (a->device->keymap) VELTO_TRY(load_keymap(a->device));
      if (a->device->version > 2) p_.transport->queue(requests::device_ready(a->device->id));
      std::lock_guard lk(st.mu);
      st.devices.push_back(a->device);
      return {};
    }
    if (auto* r = std::get_if<events::DeviceRemoved>(&ev)) {
      std::lock_guard lk(st.mu);
      erase(st.resumed, r->device);
      erase(st.devices, r->device);
      if (st.keymap_device == r->device) {
        st.keysyms.clear();
        st.keymap_device.reset();
      }
      return {};
    }
    if (auto* pz = std::get_if<events::DevicePaused>(&ev)) {
      std::lock_guard lk(st.mu);
      erase(st.resumed, pz->device);
      return {};
    }
    if (auto* rs = std::get_if<events::DeviceResumed>(&ev)) {
      ++sequence_;
      p_.transport->queue(requests::device_start_emulating(rs->device->id, client_.last_serial(), sequence_));
      if (auto f = p_.transport->flush(); !f) return fail(kUnavailable);
      std::lock_guard lk(st.mu);
      if (!has(st.resumed, rs->device)) st.resumed.push_back(rs->device);
      return {};
    }
    if (auto* m = std::get_if<events::KeyboardModifiers>(&ev)) {
      std::lock_guard lk(st.mu);
      if (st.keymap_device == m->device && keymap_) {
        auto codes = build_keysym_table(keymap_.get(), m->group, m->latched, m->locked);
        st.keysyms = std::move(codes.table);
        st.left_shift = codes.left_shift;
        st.right_alt = codes.right_alt;
      }
      return {};
    }
    return {};
  }

 public:
  // Device-level events that arrived in the same read as the handshake's end.
  Status handle_pending() {
    auto evs = std::move(pending_);
    pending_.clear();
    for (auto& ev : evs)
      if (!std::holds_alternative<events::CallbackDone>(ev)) VELTO_TRY(handle(ev));
    return {};
  }

 private:
  EisClientParts p_;
  EisClientTiming timing_;
  EiClient client_;
  InBuffer in_;
  std::chrono::steady_clock::time_point deadline_;
  std::uint32_t sequence_ = 0;
  CompiledKeymap keymap_;
  std::vector<Event> pending_;
};
}  // namespace

std::uint64_t seat_bind_mask(const Seat& seat) {
  std::uint64_t mask = 0;
  for (const char* iface : {kPointerAbsolute, kKeyboard, kScroll, kButton, kText}) {
    auto it = seat.capabilities.find(iface);
    if (it != seat.capabilities.end()) mask |= it->second;
  }
  return mask;
}

void run_eis_client(OneshotSender<Status> report, EisClientParts parts, EisClientTiming timing) {
  ClientRun run(parts, timing);
  auto outcome = run.run(report);
  if (outcome.ok()) {
    run.clear_resumed();  // stopped
    return;
  }
  parts.stop->store(true);
  std::string code = outcome.error();
  {
    std::lock_guard lk(parts.state->mu);
    parts.state->error = code;
    parts.state->resumed.clear();
  }
  (void)report.send(fail(code));
}

}  // namespace velto::input::ei
