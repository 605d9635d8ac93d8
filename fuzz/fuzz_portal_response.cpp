// fuzz-deps: velto_platform
// Bytes from the portal as an untrusted serialised GVariant: the Response parameters
// through parse_portal_response and, when they decode, the Start results through the
// stream decoder; the same bytes as any boxed value through the small readers; and as
// the contents of the restore file; and as a reply of Mutter's GetCurrentState, both
// typed as the real reply and as any tuple. The first byte chooses whether a restore token
// counts as sent.
#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "velto/platform/portal_request.h"
#include "velto/platform/portal_session.h"

using namespace velto::platform;

namespace {

VariantRef load(const char* type, const uint8_t* data, size_t size) {
  // g_bytes copies into storage GLib aligns as the type needs.
  GBytes* bytes = g_bytes_new(data, size);
  GVariant* v = g_variant_new_from_bytes(G_VARIANT_TYPE(type), bytes, FALSE);
  g_bytes_unref(bytes);
  return VariantRef::adopt(v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool token_sent = (data[0] & 1) != 0;
  const uint8_t* body = data + 1;
  const size_t body_size = size - 1;

  VariantRef response = load("(ua{sv})", body, body_size);
  if (auto parsed = parse_portal_response(response.get())) {
    auto streams = decode_start_streams(parsed->second, token_sent);
    (void)streams;
    for (const auto& [key, value] : parsed->second) {
      (void)read_int_pair(value.get());
      (void)variant_strings(value.get());
      (void)variant_string(value.get());
    }
  }

  VariantRef boxed = load("v", body, body_size);
  VariantRef inner = VariantRef::adopt(g_variant_get_variant(boxed.get()));
  (void)parse_portal_response(inner.get());
  (void)read_int_pair(inner.get());
  (void)variant_strings(inner.get());

  VariantRef state = load("(ua((ssss)a(siiddada{sv})a{sv})a(iiduba(ssss)a{sv})a{sv})", body, body_size);
  (void)display_config_has_monitor(state.get());
  (void)display_config_has_monitor(inner.get());

  (void)decode_restore_token(std::string_view(reinterpret_cast<const char*>(body), body_size));
  return 0;
}
