// The error code that body readers report for a request body over its limit.
#include "http/message.hpp"

#include <boost/beast/http/error.hpp>

namespace quellhaven::http {

boost::system::error_code bodyTooLargeError() { return boost::beast::http::error::body_limit; }

}  // namespace quellhaven::http
