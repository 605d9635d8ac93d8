#pragma once
// One HTTPS GET through libcurl, with a byte limit counted as the body arrives.

#include "velto/common/result.h"

#include <chrono>
#include <cstddef>
#include <string>

namespace velto::tuf::http {

struct Request {
  std::string url;
  std::string ca_file;
  std::chrono::milliseconds timeout{15000};
  std::chrono::milliseconds connect_timeout{5000};
  // At most this many bytes are taken; more makes the result `over_limit`.
  std::size_t max_bytes = 0;
};

struct Response {
  // 0 when no answer came (transport failure, time limit).
  long status = 0;
  bool over_limit = false;
  bool complete = false;  // a 200 whose body was read to its end within the limit
  std::string body;
};

Response get(const Request& request);

void global_init();

}  // namespace velto::tuf::http
