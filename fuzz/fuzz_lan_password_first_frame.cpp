// fuzz-deps: velto_crypto
// The controller's checks of a password connection's first frame from the input: it
// is taken only when it is 44 bytes of "VLTOLAN1" and a UTF-8 share id that is a UUID,
// and then the OPAQUE context is the label, a NUL and that id in lower case.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "velto/crypto/lan_password.h"

using namespace velto::crypto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 8192) return 0;
  auto id = lan_crypto::read_password_first_frame({data, size});
  if (!id) {
    if (id.error() != LanCryptoError::MessageInvalid) std::abort();
    return 0;
  }
  if (size != kLanPasswordFirstFrameLen || std::memcmp(data, "VLTOLAN1", 8) != 0) std::abort();
  if (id->size() != 36 || std::memcmp(id->data(), data + 8, 36) != 0) std::abort();
  auto context = lan_crypto::opaque_context(*id);
  if (!context) {
    if (context.error() != LanCryptoError::BindingInvalid) std::abort();
    return 0;
  }
  if (context->context.size() != kLanOpaqueContextLen || context->share_id.size() != 36) std::abort();
  for (std::size_t i = 0; i < 36; ++i) {
    const char c = (*id)[i];
    if (context->share_id[i] != static_cast<char>(std::tolower(static_cast<unsigned char>(c)))) std::abort();
  }
  if (std::memcmp(context->context.data(), "velto-lan-opaque-v1\0", 20) != 0) std::abort();
  if (std::memcmp(context->context.data() + 20, context->share_id.data(), 36) != 0) std::abort();
  return 0;
}
