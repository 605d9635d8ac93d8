// A folder dialog's Response as the chooser reads it: the bytes as a serialised
// "(ua{sv})" value (not trusted), the code, the "uris" list and the local folder of
// its single URI. An accepted answer is always an absolute folder without "." or ".."
// components; anything else is a clean error code.
#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "file_transfer/folder_choice.h"

namespace ft = velto::file_transfer;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  GBytes* bytes = g_bytes_new(data, size);
  GVariant* value = g_variant_new_from_bytes(G_VARIANT_TYPE("(ua{sv})"), bytes, FALSE);
  g_bytes_unref(bytes);
  g_variant_ref_sink(value);
  auto outcome = ft::read_folder_response(value);
  g_variant_unref(value);
  if (outcome) {
    if (*outcome) {
      const std::string path = (*outcome)->string();
      if (path.empty() || path[0] != '/' || path.find("/./") != std::string::npos ||
          path.find("/../") != std::string::npos) {
        std::abort();
      }
    }
  } else if (outcome.error() != ft::kFolderUnavailable) {
    std::abort();
  }
  return 0;
}
