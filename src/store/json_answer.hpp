// Reading the store's JSON answers: the first JSON value of a body, as the decoder sees it, and
// the token of a sign-in answer.
#pragma once

#include "base/error.hpp"

#include <boost/json/value.hpp>

#include <string>
#include <string_view>

namespace quellhaven::store {

// Parses the first JSON value of `body`; whatever follows it is ignored. Fails with the
// decoder's error (text and code) when the body does not start with a complete value.
base::Result<boost::json::value> parseFirstJsonValue(std::string_view body);

// The "token" member of a sign-in answer's first JSON value: its text when it is a string,
// "" when it is absent or null (also for a null answer). Fails with the decoder's error,
// not_object for an answer that is neither an object nor null, or not_string for a "token"
// of another type.
base::Result<std::string> decodeAuthToken(std::string_view body);

}  // namespace quellhaven::store
