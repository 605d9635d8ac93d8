#pragma once
// A scripted emulated-input (EIS) server on one end of a socket, such as the one
// FakePortal's ConnectToEIS hands out. Its thread performs the server's side of the
// handshake, answers sync requests, and runs the test's script in order: seats,
// devices (interfaces, regions, a keymap in a memfd), resume, pause, removal,
// modifiers, pings, disconnect, stalls (it stops reading) and raw bytes. Every request
// the client sends is logged with its name and raw bytes.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velto::testing {

struct EisRegion {
  std::uint32_t x = 0, y = 0, width = 1920, height = 1080;
  float scale = 1.0f;
  std::optional<std::string> mapping_id;
};

struct EisDeviceSpec {
  std::string name = "fake device";
  std::uint32_t version = 3;  // ei_device version announced
  std::vector<std::string> interfaces;  // "ei_keyboard", "ei_pointer_absolute", ...
  std::vector<EisRegion> regions;
  std::optional<std::string> keymap;  // keymap text, sent in a memfd
  std::optional<std::uint32_t> keymap_size;  // the size announced; default the text's
  // The memfd is cut to this size right after the keymap is sent, before the device is
  // complete: a server that shrinks its keymap under the client.
  std::optional<std::uint32_t> keymap_truncated_to;
};

struct FakeEisConfig {
  bool send_handshake = true;  // false: never sends ei_handshake.handshake_version
  std::map<std::string, std::uint32_t> versions = {
      {"ei_connection", 1}, {"ei_callback", 1}, {"ei_pingpong", 1}, {"ei_seat", 2},
      {"ei_device", 3},     {"ei_pointer", 1},  {"ei_pointer_absolute", 1}, {"ei_scroll", 1},
      {"ei_button", 1},     {"ei_keyboard", 1}, {"ei_touchscreen", 2}, {"ei_text", 1}};
  bool answer_sync = true;
};

// One request as received.
struct EisRequest {
  std::string name;  // "ei_device.frame", "ei_handshake.name", ...; "?" when unknown
  std::uint64_t object = 0;
  std::uint32_t opcode = 0;
  std::vector<std::uint8_t> bytes;  // the whole message
  std::uint32_t u32(std::size_t word) const;  // the argument word at that index
  std::uint64_t u64(std::size_t word) const;
  float f32(std::size_t word) const;
  std::optional<std::string> str(std::size_t word) const;  // a string starting at that word
};

class FakeEisServer {
 public:
  FakeEisServer(int fd, FakeEisConfig config = {});
  ~FakeEisServer();
  FakeEisServer(const FakeEisServer&) = delete;
  FakeEisServer& operator=(const FakeEisServer&) = delete;

  // Script steps; each runs on the server thread after the handshake, in order. The
  // ids are the server's (from 0xff00000000000000).
  std::uint64_t add_seat(std::map<std::string, std::uint64_t> capabilities, std::string name = "seat0");
  std::uint64_t add_device(std::uint64_t seat, EisDeviceSpec spec);
  void resume(std::uint64_t device);
  void pause(std::uint64_t device);
  void remove_device(std::uint64_t device);
  void modifiers(std::uint64_t device, std::uint32_t depressed, std::uint32_t locked, std::uint32_t latched,
                 std::uint32_t group);
  void ping();
  void disconnect();
  void send_raw(std::vector<std::uint8_t> bytes);
  void stall(bool stalled);  // stop (or go on) reading requests

  // The id of an interface object of a device.
  std::uint64_t object_of(std::uint64_t device, const std::string& iface) const;

  std::vector<EisRequest> requests() const;
  std::vector<EisRequest> requests_named(const std::string& name) const;
  std::vector<std::uint8_t> raw() const;  // every byte received, in order
  bool wait_for(const std::function<bool(const std::vector<EisRequest>&)>& pred,
                std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  bool wait_for_request(const std::string& name, std::size_t count = 1,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  bool connected() const;  // the connection event was sent
  // Waits until every scripted step so far has been written.
  bool drain(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // The pings answered so far.
  std::size_t pongs() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
  std::thread thread_;
};

}  // namespace velto::testing
