#include "logging.h"

#include <glib.h>

#include <string>

#include "velto/common/log.h"

namespace velto {
namespace {

log::Level level_of(GLogLevelFlags flags) {
  if (flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) return log::Level::error;
  if (flags & G_LOG_LEVEL_WARNING) return log::Level::warn;
  if (flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) return log::Level::info;
  return log::Level::debug;
}

GLogWriterOutput write_glib(GLogLevelFlags flags, const GLogField* fields, gsize n, gpointer) {
  std::string domain = "glib";
  std::string message;
  for (gsize i = 0; i < n; ++i) {
    std::string_view key = fields[i].key;
    if (fields[i].length < 0 && fields[i].value == nullptr) continue;
    std::string value = fields[i].length < 0 ? std::string(static_cast<const char*>(fields[i].value))
                                             : std::string(static_cast<const char*>(fields[i].value),
                                                           static_cast<std::size_t>(fields[i].length));
    if (key == "MESSAGE") message = std::move(value);
    if (key == "GLIB_DOMAIN") domain = std::move(value);
  }
  log::write(level_of(flags), domain, message);
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

void init_logging() {
  if (!log::install(log::filter_from_env())) return;  // a logger exists already: ignored
  g_log_set_writer_func(write_glib, nullptr, nullptr);
}

}  // namespace velto
