// GCC 12 warns falsely about Asio's coroutine frame allocator.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

// `save_history_csv` and `save_history_pdf` on the router: the window and the size of
// the text are checked at once, the rest (content checks, decoding, the file) runs on
// the blocking pool.

#include "commands.h"
#include "history/history_export.h"
#include "velto/common/runtime.h"
#include "velto/platform/user_dirs.h"

namespace velto::history {
namespace {

using shell::Invocation;

boost::asio::awaitable<void> save_command(Runtime& rt, bool pdf, Invocation inv) {
  commands::Args args = commands::args_of(inv);
  auto name = args.text("fileName");
  if (!name) {
    inv.reject(nlohmann::json(name.error()));
    co_return;
  }
  auto content = args.text(pdf ? "pdfBase64" : "csv");
  if (!content) {
    inv.reject(nlohmann::json(content.error()));
    co_return;
  }
  const auto failed = [&] { inv.reject(nlohmann::json(std::string(commands::kHistoryExportFailed))); };
  auto window = inv.window();
  if (!window || window->label() != "main" || (pdf && content->size() > kPdfBase64Limit)) {
    failed();
    co_return;
  }
  auto folder = platform::user_download_dir();
  if (!folder) {
    failed();
    co_return;
  }
  auto job = [pdf, folder, name = std::move(name).value(), content = std::move(content).value()] {
    return pdf ? save_history_pdf("main", folder, name, content) : save_history_csv("main", folder, name, content);
  };
  auto op = rt.run_blocking(std::move(job));
  auto saved = co_await std::move(op);
  if (!saved) {
    failed();
    co_return;
  }
  inv.responder().resolve(nlohmann::json(*saved));
}

}  // namespace

void register_history_commands(commands::Router& router) {
  Runtime& rt = router.runtime();
  router.add_async("save_history_csv", [&rt](Invocation inv) { return save_command(rt, false, std::move(inv)); });
  router.add_async("save_history_pdf", [&rt](Invocation inv) { return save_command(rt, true, std::move(inv)); });
}

}  // namespace velto::history
