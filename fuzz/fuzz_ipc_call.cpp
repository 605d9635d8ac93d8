// fuzz-deps: velto_webview-shell
// A page call as the IPC scheme receives it: the input's first line is the request
// URI, the rest the body. Decoding must refuse with one of its codes or give a call
// whose JSON payload writes out and reads back to the same value.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <velto/webview-shell/ipc.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  size_t nl = in.find('\n');
  std::string uri = nl == std::string::npos ? in : in.substr(0, nl);
  std::vector<uint8_t> body;
  if (nl != std::string::npos) body.assign(in.begin() + static_cast<long>(nl) + 1, in.end());
  auto r = velto::shell::decode_ipc_call("POST", "velto://localhost", uri, body);
  if (!r) {
    const std::string& code = r.error().code;
    if (code != "ipc_request_invalid" && code != "ipc_payload_invalid" && code != "ipc_payload_too_large") {
      std::fprintf(stderr, "unexpected refusal %s\n", code.c_str());
      std::abort();
    }
    return 0;
  }
  if (auto* j = std::get_if<nlohmann::json>(&r->payload)) {
    std::string text = j->dump();
    if (nlohmann::json::parse(text) != *j) std::abort();
  }
  return 0;
}
