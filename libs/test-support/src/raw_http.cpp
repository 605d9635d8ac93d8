/*
 * Sends request bytes unchanged to a TCP port on loopback and parses what comes back into status,
 * headers and body. RawConnection collects received bytes in pending_: read_response() cuts one
 * complete response off the front and keeps the rest for the next call, while read_until_close()
 * hands over everything unparsed. raw_exchange() does a whole exchange on a connection of its own.
 * Body length comes from Content-Length alone.
 */
#include "velto/test-support/raw_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

namespace velto::testing {

// The match is exact and parsing lowercases names, so ask for "content-length", not
// "Content-Length". The first of several equal headers wins.
std::optional<std::string> RawResponse::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (n == name) return v;
  }
  return std::nullopt;
}

// Keeps arrival order and repeated names.
std::vector<std::string> RawResponse::header_names() const {
  std::vector<std::string> names;
  for (const auto& h : headers) names.push_back(h.first);
  return names;
}

// Returns nothing if the head is incomplete, the status line is malformed or the body is shorter
// than announced. Bytes after the body are ignored.
std::optional<RawResponse> parse_raw_response(std::string_view bytes) {
  auto head_end = bytes.find("\r\n\r\n");
  if (head_end == std::string_view::npos) return std::nullopt;
  std::string_view head = bytes.substr(0, head_end);
  auto line_end = head.find("\r\n");
  std::string_view status_line = head.substr(0, line_end);
  // "HTTP/1.1 200" is 12 characters long, with the status code at offset 9.
  if (status_line.size() < 12 || status_line.substr(0, 5) != "HTTP/") return std::nullopt;
  RawResponse r;
  r.status = std::stoi(std::string(status_line.substr(9, 3)));
  std::string_view rest = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
  while (!rest.empty()) {
    auto end = rest.find("\r\n");
    std::string_view line = rest.substr(0, end);
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string name(line.substr(0, colon));
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      r.headers.emplace_back(std::move(name), std::string(value));
    }
    // The last header line has no line break here, because the head was cut before the blank line.
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 2);
  }
  // Without a Content-Length the body is empty, whatever bytes follow the head.
  std::size_t length = 0;
  if (auto cl = r.header("content-length")) length = std::stoul(*cl);
  std::string_view body = bytes.substr(head_end + 4);
  if (body.size() < length) return std::nullopt;
  r.body = std::string(body.substr(0, length));
  return r;
}

// On failure fd_ stays at -1, and the destructor then has nothing to close.
RawConnection::RawConnection(std::uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

RawConnection& RawConnection::operator=(RawConnection&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    // The source is left with -1, so the descriptor is closed once.
    fd_ = std::exchange(other.fd_, -1);
    pending_ = std::move(other.pending_);
  }
  return *this;
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // send() may take part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into an
    // error return instead of a SIGPIPE.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Starts with bytes left over from read_response(). Sets closed on end of stream or a receive
// error; at the time limit it returns what has arrived without setting it.
RawConnection::Received RawConnection::read_until_close(std::chrono::milliseconds limit) {
  Received out;
  out.bytes = std::move(pending_);
  // A moved-from string has no specified content.
  pending_.clear();
  // One deadline for the whole call, so neither signals nor small reads extend it.
  auto end = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return out;
    pollfd p{fd_, POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return out;
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      out.closed = true;
      return out;
    }
    out.bytes.append(buf, static_cast<std::size_t>(n));
  }
}

// On a time-out or an early close it returns nothing, and the partial bytes stay in pending_.
std::optional<RawResponse> RawConnection::read_response(std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  for (;;) {
    auto head_end = pending_.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      if (auto r = parse_raw_response(pending_)) {
        // With the blank line found at 40 and a 5-byte body, 49 bytes are removed; what follows
        // belongs to the next response.
        std::size_t used = head_end + 4 + r->body.size();
        pending_.erase(0, used);
        return r;
      }
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return std::nullopt;
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

// Waits for the server to close, so a connection kept open uses up the full limit before the reply
// is parsed.
std::optional<RawResponse> raw_exchange(std::uint16_t port, std::string_view request, std::chrono::milliseconds limit) {
  RawConnection c(port);
  if (!c.valid() || !c.send(request)) return std::nullopt;
  auto got = c.read_until_close(limit);
  return parse_raw_response(got.bytes);
}

}  // namespace velto::testing
