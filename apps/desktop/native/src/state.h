#pragma once
// The application's own managed state: this device's identity once loaded (and, as
// the capture commands land, the per-session capture records).

#include "device_identity.h"

namespace velto {

struct AppState {
  identity::IdentitySlot identity;
};

// A state without fields on this platform, kept for the service-UI family of commands.
struct ServiceUiState {};

}  // namespace velto
