#pragma once
#include <string_view>

namespace velto {
// The application's version text, as written into log lines and records.
std::string_view app_version() noexcept;
}  // namespace velto
