#pragma once
// The legal gate in front of the command router, and the commands `legal_status`,
// `accept_legal_documents` and `legal_documents_presented`. The program uses its one
// gate on the embedded catalog; tests pass a gate built on a catalog of their own.

#include "legal/legal.h"

namespace velto::shell {
class Invocation;
}
namespace velto::commands {
class Router;
}

namespace velto::legal {

void register_legal_commands(commands::Router& router, LegalGate& gate = process_legal_gate());

// The shell's invocation handler. While acceptance is in force and none is stored,
// every command but the ten the legal screen and the start-up, update and exit paths
// need is answered "legal_acceptance_required" here, whether the router knows it or
// not; everything else goes to the router. Returns whether the call was handled.
bool legal_command_gate(shell::Invocation& inv, const commands::Router& router,
                        LegalGate& gate = process_legal_gate());

}  // namespace velto::legal
