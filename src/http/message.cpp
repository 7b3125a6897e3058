// The error code that body readers report for a request body over its limit, and the text of
// an endpoint in the frame's log lines.
#include "http/message.hpp"

#include <boost/beast/http/error.hpp>

#include <fmt/format.h>

namespace quellhaven::http {

boost::system::error_code bodyTooLargeError() { return boost::beast::http::error::body_limit; }

std::string endpointText(const boost::asio::ip::tcp::endpoint& endpoint) {
  if (endpoint.address().is_v6()) return fmt::format("[{}]:{}", endpoint.address().to_string(), endpoint.port());
  return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

}  // namespace quellhaven::http
