#pragma once
// The program's connection to the emulated-input server of the RemoteDesktop portal
// session: obtained through ConnectToEIS, kept by a "velto-eis" client thread, shared
// by every Wayland adapter of the same portal session through a process-wide cache,
// and kept alive by a watcher while the portal session lives.

#include "velto/common/result.h"
#include "velto/common/thread.h"
#include "velto/input/eis_client_thread.h"
#include "velto/platform/displays.h"
#include "velto/platform/portal_session.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

namespace velto::input::ei {

class EisConnection {
 public:
  EisConnection(EisClientParts parts, JoinHandle<void> thread);
  // Teardown: releases what is still held on the connection, stops the client thread
  // and joins it.
  ~EisConnection();
  EisConnection(const EisConnection&) = delete;
  EisConnection& operator=(const EisConnection&) = delete;

  const EisClientParts& parts() const { return parts_; }
  // A connection whose client thread has ended serves nobody any more.
  bool stopped() const { return parts_.stop->load(); }

  // The injection lock and what it guards.
  std::mutex mu;
  std::map<std::uint32_t, DevicePtr> key_devices;
  std::map<std::uint32_t, DevicePtr> button_devices;
  std::map<std::uint32_t, unsigned> key_holds;
  std::map<std::uint32_t, unsigned> button_holds;

 private:
  EisClientParts parts_;
  std::optional<JoinHandle<void>> thread_;
};
using EisConnectionRef = std::shared_ptr<EisConnection>;

// What one Wayland adapter is built on.
struct EisHandle {
  EisConnectionRef connection;
  std::set<std::uint32_t> pressed_keys;
  std::set<std::uint32_t> pressed_buttons;
};

struct EisAdapterParts {
  platform::PortalStream stream;    // whose region the absolute pointer addresses
  platform::DisplayInfo bound;      // initially the stream's display
  platform::PortalSessionRef session;
  EisHandle handle;
};

// Sends `request` and a frame on `device`, then flushes; under the injection lock.
Status send_framed(EisConnection& conn, const Device& device, OutMessage request);

// Every key and button the connection still records as pressed, released; failures
// are ignored. Under the injection lock.
void release_connection_held(EisConnection& conn);

// Obtains (or shares) the connection of the current portal session. Blocks up to the
// portal call's time-out plus the readiness wait; concurrent calls wait for each other.
// Errors come mapped by map_portal_error.
Result<EisAdapterParts> connect_eis();

struct EisTimings {
  std::chrono::milliseconds client_deadline{5000};
  std::chrono::milliseconds report_wait{6000};
  std::chrono::milliseconds watch_period{250};
};
// Tests only.
void set_eis_timings(EisTimings t);
// Tests only: forgets the cached outcome.
void reset_eis_cache_for_test();

}  // namespace velto::input::ei
