#pragma once
// The replies of every loopback endpoint: a fixed header set in a fixed order and
// errors as {"error":"<code>"}. With an accepted origin the CORS headers go out too;
// without one the page cannot read the reply.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional.hpp>

namespace velto::loopback_http {

// A reply body made while the reply is written, so that a body of megabytes never
// sits whole in memory: `size()` bytes in all, handed out in order by `next`, which
// fills as much of `room` as it can (the layer's rooms hold at least 4096 bytes) and
// answers how much it filled; it answers 0 only once every byte was given. The layer
// writes each part before it asks for the next, and ends the connection if the parts
// do not add up to `size()`.
class BodyParts {
 public:
  virtual ~BodyParts() = default;
  virtual std::uint64_t size() const = 0;
  virtual std::size_t next(std::span<char> room) = 0;
};

// Text, or parts (then the text stays empty). Only the endpoint's own connection
// writes parts: Beast's serializer refuses a body of parts.
struct ReplyBody {
  class value_type : public std::string {
   public:
    value_type() = default;
    value_type(std::string text) : std::string(std::move(text)) {}  // NOLINT: text converts
    using std::string::operator=;
    std::shared_ptr<BodyParts> parts;
  };

  static std::uint64_t size(const value_type& body) {
    return body.parts ? body.parts->size() : static_cast<const std::string&>(body).size();
  }

  class writer {
   public:
    using const_buffers_type = boost::asio::const_buffer;
    template <bool isRequest, class Fields>
    writer(const boost::beast::http::header<isRequest, Fields>&, const value_type& body) : body_(body) {}
    void init(boost::beast::error_code& ec) { ec = {}; }
    boost::optional<std::pair<const_buffers_type, bool>> get(boost::beast::error_code& ec) {
      if (body_.parts) {
        ec = boost::asio::error::operation_not_supported;
        return boost::none;
      }
      ec = {};
      return {{const_buffers_type(body_.data(), body_.size()), false}};
    }

   private:
    const value_type& body_;
  };
};

using Reply = boost::beast::http::response<ReplyBody>;

Reply json_reply(std::uint16_t status, std::string body, const std::optional<std::string>& accepted_origin);
// The same with a body made while it is written.
Reply json_parts_reply(std::uint16_t status, std::shared_ptr<BodyParts> body,
                       const std::optional<std::string>& accepted_origin);
// `code` is snake_case ASCII and goes into the body unescaped.
Reply error_reply(std::uint16_t status, std::string_view code, const std::optional<std::string>& accepted_origin);

}  // namespace velto::loopback_http
