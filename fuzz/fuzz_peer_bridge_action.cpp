// fuzz-deps: velto_app velto_test-support
// Request bodies of the "/peer" endpoint as its handler takes them (at most 4 MiB):
// the one-pass body reader checked against the strict JSON parser (same value, and
// the same verdict for every document of objects, arrays and strings), the action
// reader, then the action run on a ready peer handle, with the clipboard replaced by a
// stand-in. Every reply must be one of the endpoint's statuses with a compact JSON body.

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>
#include <utility>  // Boost 1.74's awaitable.hpp needs std::exchange

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "peer_record_bridge.h"
#include "velto/common/json.h"
#include "velto/test-support/peer_channel_pair.h"

namespace {

using namespace velto;
using peer_record_bridge::PeerBridgeHandle;

constexpr const char kHandle[] = "4b6f3c1e-8a2d-4f5e-9c7b-1d2e3f4a5b6c";

struct World {
  std::shared_ptr<peer_security::PeerSecurity> security;
  PeerBridgeHandle bridge;
  peer_record_bridge::ClipboardAccess clipboard;
  boost::asio::io_context io;

  World() {
    char pattern[] = "/tmp/velto-fuzz-peer-XXXXXX";
    const std::filesystem::path root = ::mkdtemp(pattern);
    peer_security::PeerSecurity::Options options;
    options.data_dir = [root] { return root; };
    security = std::make_shared<peer_security::PeerSecurity>(std::move(options));
    clipboard.read = []() -> boost::asio::awaitable<Result<std::string>> { co_return std::string("copied text"); };
    clipboard.write = [](std::string) -> boost::asio::awaitable<Status> { co_return Status{}; };
  }

  // A ready handle under kHandle, again after an input closed it.
  void ensure_handle() {
    {
      auto guard = security->state().lock();
      if (!guard) std::abort();
      if ((*guard)->handles.contains(kHandle) && bridge.live && bridge.live->load()) return;
      peer_security::PeerHandle handle;
      handle.channel.emplace(testing::ready_channels().host);
      handle.pin_recorded = true;  // no trust store writes
      handle.expires_at = security->now() + peer_security::kHandleLifetime;
      (*guard)->handles.insert_or_assign(kHandle, std::move(handle));
    }
    auto attached = peer_record_bridge::attach(security, kHandle);
    if (!attached) std::abort();
    bridge = std::move(*attached);
  }
};

// What the body reader promises to read: objects, arrays and strings, 8 levels deep.
bool readable(const nlohmann::json& value, int depth) {
  if (depth > 8) return false;
  if (value.is_string()) return true;
  if (!value.is_object() && !value.is_array()) return false;
  for (const auto& item : value) {
    if (!readable(item, depth + 1)) return false;
  }
  return true;
}

World& world() {
  static World* w = new World();
  return *w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 4194304) return 0;
  World& w = world();
  w.ensure_handle();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto ours = peer_record_bridge::read_body_json(text);
  auto strict = json::parse_strict(text);
  if (ours && (!strict || *strict != *ours)) __builtin_trap();
  if (!ours && strict && readable(*strict, 0)) __builtin_trap();
  auto action = peer_record_bridge::parse_action(text);
  if (!action) {
    if (action.error() != "peer_record_invalid") __builtin_trap();
    return 0;
  }
  peer_record_bridge::ActionReply reply;
  bool done = false;
  boost::asio::co_spawn(
      w.io,
      [&]() -> boost::asio::awaitable<void> {
        // Built apart from the co_await: GCC 12 destroys its temporaries twice.
        auto running = peer_record_bridge::run_action(w.bridge, std::move(*action), w.clipboard);
        reply = co_await std::move(running);
        done = true;
      },
      boost::asio::detached);
  w.io.restart();
  w.io.run();
  if (!done) __builtin_trap();
  if (reply.status != 200 && reply.status != 409 && reply.status != 410) __builtin_trap();
  // A seal answers with parts made while the reply is written: joined through rooms of
  // the smallest size the layer hands out, they must give the announced length.
  std::string text_of_reply = reply.body;
  if (reply.parts) {
    if (!reply.body.empty()) __builtin_trap();
    std::vector<char> room(4096);
    for (std::size_t n; (n = reply.parts->next(room)) != 0;) text_of_reply.append(room.data(), n);
    if (text_of_reply.size() != reply.parts->size()) __builtin_trap();
  }
  auto body = json::parse_strict(text_of_reply);
  if (!body || json::write_sorted(*body).size() != text_of_reply.size()) __builtin_trap();
  return 0;
}
