#pragma once
// The thread that keeps one connection to the emulated-input server: handshake, seat
// binding, device bookkeeping, keymap loading and the one readiness report. It is the
// only reader of the socket; injection writes through the same transport.

#include "velto/common/oneshot.h"
#include "velto/common/result.h"
#include "velto/input/ei_client.h"
#include "velto/input/ei_keymap.h"
#include "velto/input/ei_wire.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velto::input::ei {

// Shared by the client thread (writer) and injection (reader), behind `mu`.
struct EisDeviceState {
  std::mutex mu;
  std::vector<DevicePtr> devices;  // in the order the server added them
  std::vector<DevicePtr> resumed;  // resumed and emulating
  std::optional<std::string> error;  // why the client thread ended
  KeysymTable keysyms;
  DevicePtr keymap_device;
  std::uint32_t left_shift = 0;
  std::uint32_t right_alt = 0;
};

struct EisClientParts {
  std::shared_ptr<EiTransport> transport;
  std::shared_ptr<EisDeviceState> state;
  std::shared_ptr<std::atomic<std::uint32_t>> last_serial;
  std::shared_ptr<std::atomic<bool>> stop;
};

struct EisClientTiming {
  std::chrono::milliseconds deadline{5000};  // handshake and devices together
  std::chrono::milliseconds pass{3};
};

// Body of "velto-eis". Sends success once a resumed keyboard and a resumed absolute
// pointer exist and a sync round trip completed, or the code it failed with; ends on
// its first failure or when the stop flag is set.
void run_eis_client(OneshotSender<Status> report, EisClientParts parts, EisClientTiming timing = {});

// The bind mask for a seat: the announced masks of the interfaces this client uses.
std::uint64_t seat_bind_mask(const Seat& seat);

}  // namespace velto::input::ei
