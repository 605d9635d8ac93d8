#pragma once
// A raw TCP client for loopback endpoint tests: it sends exactly the bytes it is
// given (no client library normalising the request) and reads what comes back.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velto::testing {

struct RawResponse {
  int status = 0;
  // In the order received; names lower-cased.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::optional<std::string> header(std::string_view name) const;
  std::vector<std::string> header_names() const;
};

// Parses one response whose body is framed by Content-Length (or is empty).
std::optional<RawResponse> parse_raw_response(std::string_view bytes);

class RawConnection {
 public:
  // Connects to 127.0.0.1:port; an invalid connection (valid() false) when refused.
  explicit RawConnection(std::uint16_t port);
  RawConnection(RawConnection&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  RawConnection& operator=(RawConnection&& other) noexcept;
  ~RawConnection();

  bool valid() const { return fd_ >= 0; }
  bool send(std::string_view bytes);
  // Reads until the peer closes the connection or `limit` passes; `closed` tells which.
  struct Received {
    std::string bytes;
    bool closed = false;
  };
  Received read_until_close(std::chrono::milliseconds limit);
  // Reads one whole response (head and Content-Length body) within `limit`.
  std::optional<RawResponse> read_response(std::chrono::milliseconds limit);

 private:
  int fd_ = -1;
  std::string pending_;
};

// Sends `request` on a fresh connection and reads until the server closes it.
std::optional<RawResponse> raw_exchange(std::uint16_t port, std::string_view request,
                                        std::chrono::milliseconds limit = std::chrono::seconds(10));

// Polls `probe` every 10 ms until it answers true or `limit` passes.
template <class F>
bool eventually(F probe, std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace velto::testing

#include <thread>

template <class F>
bool velto::testing::eventually(F probe, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (probe()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return probe();
}
