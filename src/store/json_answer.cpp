#include "store/json_answer.hpp"

#include <boost/json/parser.hpp>

namespace quellhaven::store {

http::Result<boost::json::value> parseFirstJsonValue(std::string_view body) {
  boost::json::parser parser;
  boost::system::error_code ec;
  parser.write_some(body.data(), body.size(), ec);
  if (ec) return http::Error{ec.message(), ec};
  return parser.release();
}

}  // namespace quellhaven::store
