// Reading the store's JSON answers: the first JSON value of a body, as the decoder sees it.
#pragma once

#include "http/error.hpp"

#include <boost/json/value.hpp>

#include <string_view>

namespace quellhaven::store {

// Parses the first JSON value of `body`; whatever follows it is ignored. Fails with the
// decoder's error (text and code) when the body does not start with a complete value.
http::Result<boost::json::value> parseFirstJsonValue(std::string_view body);

}  // namespace quellhaven::store
