#include "command_args.h"

namespace velto::commands {

std::string describe_json_value(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case nlohmann::json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case nlohmann::json::value_t::string: return "string " + v.dump();
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    default: return "value";
  }
}

const nlohmann::json* Args::find(std::string_view key) const {
  const auto* json = std::get_if<nlohmann::json>(&payload_);
  if (json == nullptr || !json->is_object()) return nullptr;
  auto it = json->find(key);
  return it == json->end() ? nullptr : &*it;
}

Failure<std::string> Args::error(std::string_view key, std::string_view reason) const {
  std::string text = "invalid args `";
  text += key;
  text += "` for command `";
  text += command_;
  text += "`: ";
  text += reason;
  return fail(std::move(text));
}

Failure<std::string> Args::record_error(std::string_view key, std::string_view reason) const {
  return error(key, reason);
}

Failure<std::string> Args::type_error(std::string_view key, const nlohmann::json& found,
                                      std::string_view expected) const {
  std::string reason = "invalid type: " + describe_json_value(found) + ", expected ";
  reason += expected;
  return error(key, reason);
}

Result<const nlohmann::json*> Args::required(std::string_view key) const {
  if (std::holds_alternative<std::vector<std::uint8_t>>(payload_)) {
    std::string reason = "command ";
    reason += command_;
    reason += " expected a value for key ";
    reason += key;
    reason += " but the IPC call used a bytes payload";
    return error(key, reason);
  }
  const nlohmann::json* v = find(key);
  if (v == nullptr) {
    std::string reason = "command ";
    reason += command_;
    reason += " missing required key ";
    reason += key;
    return error(key, reason);
  }
  return v;
}

Result<std::string> Args::text(std::string_view key) const {
  auto v = required(key);
  if (!v) return v.failure();
  if (!(*v)->is_string()) return type_error(key, **v, "a string");
  return (*v)->get<std::string>();
}

Result<std::optional<std::string>> Args::optional_text(std::string_view key) const {
  const nlohmann::json* v = find(key);
  if (v == nullptr || v->is_null()) return std::optional<std::string>{};
  if (!v->is_string()) return type_error(key, *v, "a string");
  return std::optional<std::string>{v->get<std::string>()};
}

Result<bool> Args::boolean(std::string_view key) const {
  auto v = required(key);
  if (!v) return v.failure();
  if (!(*v)->is_boolean()) return type_error(key, **v, "a boolean");
  return (*v)->get<bool>();
}

Result<std::optional<bool>> Args::optional_boolean(std::string_view key) const {
  const nlohmann::json* v = find(key);
  if (v == nullptr || v->is_null()) return std::optional<bool>{};
  if (!v->is_boolean()) return type_error(key, *v, "a boolean");
  return std::optional<bool>{v->get<bool>()};
}

Result<double> Args::number(std::string_view key) const {
  auto v = required(key);
  if (!v) return v.failure();
  if (!(*v)->is_number()) return type_error(key, **v, "f64");
  return (*v)->get<double>();
}

Result<nlohmann::json> Args::value(std::string_view key) const {
  auto v = required(key);
  if (!v) return v.failure();
  if ((*v)->is_null()) return type_error(key, **v, "a value");
  return **v;
}

Result<const nlohmann::json*> Args::value_ref(std::string_view key) const {
  auto v = required(key);
  if (!v) return v.failure();
  if ((*v)->is_null()) return type_error(key, **v, "a value");
  return *v;
}

Result<nlohmann::json> Args::any_value(std::string_view key) const {
  auto v = required(key);
  if (!v) return v.failure();
  return **v;
}

Result<std::optional<nlohmann::json>> Args::optional_value(std::string_view key) const {
  const nlohmann::json* v = find(key);
  if (v == nullptr || v->is_null()) return std::optional<nlohmann::json>{};
  return std::optional<nlohmann::json>{*v};
}

}  // namespace velto::commands
