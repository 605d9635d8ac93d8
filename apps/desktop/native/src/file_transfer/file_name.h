#pragma once
// The rule every file name that crosses between devices or arrives from the file
// manager must pass, so that it is a plain, portable name on every desktop platform.

#include "velto/common/result.h"

#include <string>
#include <string_view>

namespace velto::file_transfer {

// The name unchanged, or "Invalid file name". `name` must be valid UTF-8.
Result<std::string> validate_file_name(std::string_view name);

}  // namespace velto::file_transfer
