#pragma once
// The desktop application's process logging: JSON lines on standard output, the level
// filter from SPDLOG_LEVEL ("info" when absent or unusable), and GLib's messages (GTK,
// WebKit) taken into the same output. Installed once, after the command-line roles.

namespace velto {
void init_logging();
}  // namespace velto
