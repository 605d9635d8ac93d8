#include "velto/webview-shell/ipc.h"

#include <glib.h>

#include <velto/common/json.h>

#include "velto/webview-shell/shell.h"

namespace velto::shell {

Result<IpcCall, IpcRefusal> decode_ipc_call(std::string_view method, std::optional<std::string_view> origin,
                                            std::string_view uri, std::vector<uint8_t> body) {
  // The page's origin decides command access: a page that navigated anywhere else,
  // or a request without an origin, gets nothing, whatever the navigation rules allow.
  if (!origin || *origin != kAppOrigin) return fail(IpcRefusal{403, "ipc_origin_refused", false});
  if (method != "POST") return fail(IpcRefusal{405, "ipc_method_refused", true});
  auto url = Url::parse(uri);
  if (!url || url->scheme != kIpcScheme || url->host != "localhost" || url->port || !url->username.empty() ||
      url->password || url->path.size() < 2 || url->path[0] != '/')
    return fail(IpcRefusal{404, "ipc_request_invalid", true});
  gchar* decoded = g_uri_unescape_string(url->path.c_str() + 1, nullptr);
  if (!decoded || !g_utf8_validate(decoded, -1, nullptr)) {
    g_free(decoded);
    return fail(IpcRefusal{400, "ipc_request_invalid", true});
  }
  IpcCall call;
  call.command = decoded;
  g_free(decoded);
  if (body.size() > kMaxIpcPayloadBytes) return fail(IpcRefusal{413, "ipc_payload_too_large", true});
  if (url->query && *url->query == "bytes") {
    call.payload = std::move(body);
    return call;
  }
  if (body.empty()) {
    call.payload = nlohmann::json::object();
    return call;
  }
  auto parsed = json::parse_strict(
      std::string_view(reinterpret_cast<const char*>(body.data()), body.size()),
      json::Limits{.max_depth = 128, .max_bytes = kMaxIpcPayloadBytes});
  if (!parsed) return fail(IpcRefusal{400, "ipc_payload_invalid", true});
  call.payload = std::move(parsed).value();
  return call;
}

}  // namespace velto::shell
