#pragma once
// A parsed absolute URL as the navigation filter sees it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <velto/common/result.h>

namespace velto::shell {

struct Url {
  std::string scheme;    // lower case
  std::string username;  // empty when absent
  std::optional<std::string> password;
  std::optional<std::string> host;  // lower case for hierarchical URLs
  std::optional<uint16_t> port;     // only when written in the URL
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  // Fails with "url_invalid" for anything that is not an absolute URL.
  static Result<Url> parse(std::string_view text);
};

}  // namespace velto::shell
