#pragma once
// The application's own managed state: this device's identity once loaded and the
// per-session screen captures.

#include <memory>

#include "capture/screen_capture.h"
#include "device_identity.h"

namespace velto {

struct AppState {
  identity::IdentitySlot identity;
  // Session id, exactly as the capture commands received it, to that session's capture.
  const std::shared_ptr<capture::CaptureMap> captures = std::make_shared<capture::CaptureMap>();
};

// A state without fields on this platform, kept for the service-UI family of commands.
struct ServiceUiState {};

}  // namespace velto
