#pragma once
// How the file-transfer command files turn decoded arguments and outcomes into the
// invocation's answer.

#include <nlohmann/json.hpp>

#include <type_traits>

#include "file_transfer/state.h"
#include "velto/common/result.h"
#include "velto/common/thread.h"
#include "velto/webview-shell/shell.h"

namespace velto::file_transfer {

// True when the value decoded; otherwise the invocation is answered with its code.
template <class T>
bool decoded(shell::Invocation& inv, const Result<T>& value) {
  if (value) return true;
  inv.reject(nlohmann::json(value.error()));
  return false;
}

// The outcome as the answer: null for a done Status, the value otherwise, or its code.
template <class T>
void answer(shell::Invocation& inv, const Result<T>& outcome) {
  if (!outcome) {
    inv.reject(nlohmann::json(outcome.error()));
  } else if constexpr (std::is_same_v<T, void>) {
    inv.resolve(nullptr);
  } else {
    inv.resolve(*outcome);
  }
}

// A blocking job that did not run to its end answers file_io_unavailable; the job's own
// codes come through unchanged.
template <class R>
R joined(R outcome) {
  if (!outcome && outcome.error() == kJoinFailed) return fail(kIoUnavailable);
  return outcome;
}

}  // namespace velto::file_transfer
