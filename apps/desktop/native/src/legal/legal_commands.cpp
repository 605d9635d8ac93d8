#include "legal/legal_commands.h"

#include <string>

#include <nlohmann/json.hpp>

#include "commands.h"
#include "velto/webview-shell/shell.h"

namespace velto::legal {

using nlohmann::json;

namespace {

Result<std::string> caller_label(const shell::Invocation& inv) {
  auto window = inv.window();
  if (!window) return std::move(window).failure();
  return window->label();
}

}  // namespace

bool legal_command_gate(shell::Invocation& inv, const commands::Router& router, LegalGate& gate) {
  if (auto refusal = gate.refusal(inv.command())) {
    inv.reject(json(*refusal));
    return true;
  }
  return router.dispatch(inv);
}

void register_legal_commands(commands::Router& router, LegalGate& gate) {
  // Each takes the calling window first, then its arguments, and only then looks at
  // the window's label, so an argument error wins over a wrong window.
  router.add_sync("legal_status", [&gate](shell::Invocation& inv) {
    auto label = caller_label(inv);
    if (!label) return commands::answer(inv, Result<json>(std::move(label).failure()));
    commands::answer(inv, Result<json>(gate.status(*label)));
  });
  router.add_sync("accept_legal_documents", [&gate](shell::Invocation& inv) {
    auto label = caller_label(inv);
    if (!label) return commands::answer(inv, Result<json>(std::move(label).failure()));
    auto checked = commands::args_of(inv).boolean("checked");
    if (!checked) return commands::answer(inv, Result<json>(std::move(checked).failure()));
    commands::answer(inv, gate.accept(*label, *checked));
  });
  router.add_sync("legal_documents_presented", [&gate](shell::Invocation& inv) {
    auto label = caller_label(inv);
    if (!label) return commands::answer(inv, Result<json>(std::move(label).failure()));
    commands::answer(inv, gate.documents_presented(*label));
  });
}

}  // namespace velto::legal
