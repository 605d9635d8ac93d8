#pragma once
// The wire form of a page call on the IPC scheme: POST velto-ipc://localhost/<name>
// with the command name percent-encoded, a JSON body, or raw bytes with the query
// "bytes". Only requests whose Origin is the application's own are decoded.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>
#include <velto/common/result.h>

namespace velto::shell {

using Payload = std::variant<nlohmann::json, std::vector<uint8_t>>;

inline constexpr size_t kMaxIpcPayloadBytes = 64u << 20;

struct IpcCall {
  std::string command;
  Payload payload;
};

struct IpcRefusal {
  int status;        // HTTP status of the answer
  std::string code;  // "ipc_origin_refused", "ipc_method_refused", "ipc_request_invalid",
                     // "ipc_payload_too_large", "ipc_payload_invalid"
  bool own_origin;   // whether the page may read the refusal
};

Result<IpcCall, IpcRefusal> decode_ipc_call(std::string_view method, std::optional<std::string_view> origin,
                                            std::string_view uri, std::vector<uint8_t> body);

}  // namespace velto::shell
