#pragma once
// The tests' only way to choose a handshake's ephemeral key. Production code has no
// definition of this type, so it cannot reach the preset.

#include <span>

#include "velto/crypto/noise.h"

namespace velto::crypto::noise {

struct NoiseTestSeam {
  static void preset_ephemeral(HandshakeState& state, std::span<const std::uint8_t, kKeyLen> private_key) {
    state.preset_ephemeral_ = keypair_from_private(private_key);
  }
};

}  // namespace velto::crypto::noise
