// The first JSON value of a store answer, and a sign-in answer's token.
#include "store/json_answer.hpp"

#include <boost/json/error.hpp>
#include <boost/json/parser.hpp>

namespace quellhaven::store {

base::Result<boost::json::value> parseFirstJsonValue(std::string_view body) {
  boost::json::parser parser;
  boost::system::error_code ec;
  // Unlike write, write_some accepts text after the first value, so `{} x` yields `{}`; a
  // truncated body still sets ec, so release() only runs on a finished value.
  parser.write_some(body.data(), body.size(), ec);
  if (ec) return base::Error{ec.message(), ec};
  return parser.release();
}

base::Result<std::string> decodeAuthToken(std::string_view body) {
  auto found = [](std::string_view token) {
    return base::Result<std::string>(boost::system::in_place_value, std::string(token));
  };
  auto parsed = parseFirstJsonValue(body);
  if (!parsed) return parsed.error();
  const boost::json::value& value = *parsed;
  // An empty token counts as success here; signInOutcome in pb_client.cpp turns it into its own
  // "token missing" error.
  if (value.is_null()) return found("");
  const auto* object = value.if_object();
  if (object == nullptr) return base::Error::fromCode(boost::json::error::not_object);
  const auto* token = object->if_contains("token");
  if (token == nullptr || token->is_null()) return found("");
  // A token of another type is a broken answer, not a missing token.
  if (!token->is_string()) return base::Error::fromCode(boost::json::error::not_string);
  return found(token->as_string());
}

bool isPocketBaseError(unsigned status, std::string_view body) {
  auto parsed = parseFirstJsonValue(body);
  const auto* object = parsed ? parsed->if_object() : nullptr;
  if (object == nullptr) return false;
  const auto* code = object->if_contains("status");
  const auto* message = object->if_contains("message");
  const auto* data = object->if_contains("data");
  return code && code->is_int64() && code->get_int64() == static_cast<std::int64_t>(status) && message &&
         message->is_string() && data && data->is_object();
}

std::string recordCreated(const boost::json::value& record) {
  const auto* object = record.if_object();
  const auto* created = object ? object->if_contains("created") : nullptr;
  return created && created->is_string() ? std::string(created->get_string()) : std::string();
}

std::string recordCreated(std::string_view body) {
  auto parsed = parseFirstJsonValue(body);
  return parsed ? recordCreated(*parsed) : std::string();
}

}  // namespace quellhaven::store
