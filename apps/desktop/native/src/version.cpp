/*
 * Hands out the VELTO_VERSION text that is fixed at build time.
 */
#include "version.h"

namespace velto {
std::string_view app_version() noexcept { return VELTO_VERSION; }
}  // namespace velto
