// Typed members of a cached JSON object, for the decoders of the dashboard's cached forms
// (dashboard_data.cpp, day_tally.cpp). Each returns false, leaving `out` alone, when the member
// is missing or of another type.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace quellhaven::dashboard::json_fields {

// Parses `text` into `document` and returns its object, or nullptr when it is not JSON or not
// an object.
inline const boost::json::object* parseObject(std::string_view text, boost::json::value& document) {
  boost::system::error_code ec;
  document = boost::json::parse(boost::json::string_view(text.data(), text.size()), ec);
  return ec ? nullptr : document.if_object();
}

inline bool readString(const boost::json::object& object, std::string_view key, std::string& out) {
  const auto* value = object.if_contains(key);
  if (value == nullptr || !value->is_string()) return false;
  out.assign(value->get_string().data(), value->get_string().size());
  return true;
}

inline bool readInteger(const boost::json::object& object, std::string_view key, std::int64_t& out) {
  const auto* value = object.if_contains(key);
  if (value == nullptr || !value->is_int64()) return false;
  out = value->get_int64();
  return true;
}

// Whole rates are written without a fraction, so they come back as integers.
inline bool readNumber(const boost::json::object& object, std::string_view key, double& out) {
  const auto* value = object.if_contains(key);
  if (value == nullptr || !value->is_number()) return false;
  out = value->to_number<double>();
  return true;
}

inline bool readBool(const boost::json::object& object, std::string_view key, bool& out) {
  const auto* value = object.if_contains(key);
  if (value == nullptr || !value->is_bool()) return false;
  out = value->get_bool();
  return true;
}

}  // namespace quellhaven::dashboard::json_fields
