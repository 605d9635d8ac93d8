#pragma once
// A scripted stand-in for xdg-desktop-portal on the private session bus of a test
// (// test-env: bus). It has its own connection and thread, owns
// "org.freedesktop.portal.Desktop" and serves RemoteDesktop, ScreenCast, Request,
// Session and the properties of both portals. Every call it receives is recorded with
// its options. OpenPipeWireRemote and ConnectToEIS hand out one end of a fresh stream
// socket pair; the test keeps the other (take_peer_fds).

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace velto::testing {

struct FakeStream {
  uint32_t node_id = 0;
  std::optional<std::pair<int32_t, int32_t>> size;
  std::optional<std::pair<int32_t, int32_t>> logical_size;
  std::optional<std::pair<int32_t, int32_t>> position;
  std::optional<std::string> mapping_id;
};

enum class ResponseTiming {
  after_reply,   // the usual order
  before_reply,  // Response emitted before the method's reply is sent
  twice,         // `first_response`, then `response`, both before the reply
  never,         // no Response at all
};

struct FakeMethodScript {
  uint32_t response = 0;
  ResponseTiming timing = ResponseTiming::after_reply;
  uint32_t first_response = 2;      // the earlier of two Responses (twice)
  bool fail_call = false;           // the method call itself answers an error
  bool wrong_handle = false;        // reply names another Request path (a Response follows there)
  bool bad_response_type = false;   // Response parameters of type (ia{sv})
  std::chrono::milliseconds delay{0};  // after_reply: the Response comes this much later
};

struct FakePortalConfig {
  std::optional<uint32_t> remote_desktop_version = 2;
  std::optional<uint32_t> screencast_version = 4;
  std::optional<uint32_t> source_types = 1 | 2;
  std::optional<uint32_t> cursor_modes = 1 | 2 | 4;
  std::optional<uint32_t> device_types = 1 | 2 | 4;
  std::optional<uint32_t> devices = 3;  // "devices" of Start's results
  std::vector<FakeStream> streams = {FakeStream{57, std::pair{1920, 1080}, std::nullopt, std::pair{0, 0}, "m1"}};
  bool omit_streams = false;                   // Start results without "streams"
  bool no_streams_after_restore_token = false; // a session opened with a token gets an empty list
  std::optional<std::string> restore_token = "fake-restore-token";  // given back by Start
  // CreateSession's "session_handle" replaced by this value when set.
  std::function<GVariant*()> session_handle_override;
  // Start's results replaced whole (an a{sv}) when set.
  std::function<GVariant*()> start_results_override;
};

// One method call the fake received.
struct FakeCall {
  std::string interface;
  std::string method;
  std::string path;
  std::string sender;
  std::shared_ptr<GVariant> params;  // the full parameter tuple
  // The options (the last a{sv} of the parameters), each value printed with its type
  // ("uint32 3", "true", "'velto_0'"); empty when the call has none.
  std::map<std::string, std::string> options;
  bool has(std::string_view key) const { return options.count(std::string(key)) != 0; }
  std::string option(std::string_view key) const {
    auto it = options.find(std::string(key));
    return it == options.end() ? std::string() : it->second;
  }
};

class FakePortal {
 public:
  // Connects to DBUS_SESSION_BUS_ADDRESS and owns the portal's name before returning.
  explicit FakePortal(FakePortalConfig config = {});
  ~FakePortal();
  FakePortal(const FakePortal&) = delete;
  FakePortal& operator=(const FakePortal&) = delete;

  void script(const std::string& method, FakeMethodScript script);
  void configure(const std::function<void(FakePortalConfig&)>& change);

  std::vector<FakeCall> calls() const;
  std::vector<FakeCall> calls_of(std::string_view interface, std::string_view method) const;
  // Waits until a call of interface.method (at `path` when given) has been recorded.
  bool wait_for_call(std::string_view interface, std::string_view method, std::optional<std::string> path = {},
                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // The portal closes a session: emits Session.Closed at its path.
  void emit_session_closed(const std::string& session_path);
  // Releases and takes again the portal's bus name.
  void drop_name();
  void take_name();
  // The kept ends of the socket pairs handed out so far; the caller owns them.
  std::vector<int> take_peer_fds();

  const std::string& unique_name() const { return unique_name_; }

 private:
  struct Impl;
  friend struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string unique_name_;
};

}  // namespace velto::testing
