#pragma once
// The process's own argument list, program path included, as raw bytes. Read afresh
// at every call, so nothing has to carry argv from main to the hooks.

#include <string>
#include <string_view>
#include <vector>

namespace velto::app {

std::vector<std::string> process_arguments();

// Whether any argument, the program path included, is exactly `flag`.
bool has_argument(const std::vector<std::string>& args, std::string_view flag);

}  // namespace velto::app
