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

// Whether `body` is PocketBase's own error answer to a request answered `status`: a JSON object
// whose "status" is that number, with a text "message" and an object "data"
// ({"status":404,"message":"The requested resource wasn't found.","data":{}}). A proxy's page,
// an empty body or another server's JSON is not.
bool isPocketBaseError(unsigned status, std::string_view body);

// The "created" text of a record in an answer's first JSON value (PocketBase's create and
// update answers carry the record), "" when there is none.
std::string recordCreated(std::string_view body);
std::string recordCreated(const boost::json::value& record);

// The "token" member of a sign-in answer's first JSON value: its text when it is a string,
// "" when it is absent or null (also for a null answer). Fails with the decoder's error,
// not_object for an answer that is neither an object nor null, or not_string for a "token"
// of another type.
base::Result<std::string> decodeAuthToken(std::string_view body);

}  // namespace quellhaven::store
