#include "velto/loopback-http/reply.h"

#include <utility>

namespace velto::loopback_http {

Reply json_reply(std::uint16_t status, std::string body, const std::optional<std::string>& accepted_origin) {
  Reply reply;
  reply.result(status);
  reply.version(11);
  reply.insert("content-type", "application/json");
  reply.insert("cache-control", "no-store");
  if (accepted_origin) {
    reply.insert("access-control-allow-origin", *accepted_origin);
    reply.insert("vary", "Origin");
    reply.insert("access-control-allow-methods", "POST");
    reply.insert("access-control-allow-headers", "authorization, content-type");
  }
  reply.body() = std::move(body);
  return reply;
}

Reply json_parts_reply(std::uint16_t status, std::shared_ptr<BodyParts> body,
                       const std::optional<std::string>& accepted_origin) {
  Reply reply = json_reply(status, std::string(), accepted_origin);
  reply.body().parts = std::move(body);
  return reply;
}

Reply error_reply(std::uint16_t status, std::string_view code, const std::optional<std::string>& accepted_origin) {
  std::string body = "{\"error\":\"";
  body.append(code);
  body += "\"}";
  return json_reply(status, std::move(body), accepted_origin);
}

}  // namespace velto::loopback_http
