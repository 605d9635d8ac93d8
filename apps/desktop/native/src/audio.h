#pragma once
// System audio for a host session. This platform has no system audio source: the state
// exists and every command makes its checks in order before its fixed answer.
//
// Lock order: AudioCaptureState, then the locks that the session's authorisation takes.

#include <map>
#include <string>

#include "velto/common/mutex.h"

namespace velto::commands {
class Router;
}

namespace velto::audio {

// An open capture of a session; none is ever made on this platform.
struct AudioCapture {};

struct AudioCaptureState {
  PoisonMutex<std::map<std::string, AudioCapture>> captures;
};

void register_audio_commands(commands::Router& router);

}  // namespace velto::audio
