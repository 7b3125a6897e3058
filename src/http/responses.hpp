// Builders for the service's answers, so every route answers in the same shapes.
#pragma once

#include "http/message.hpp"

#include <string>
#include <string_view>

namespace quellhaven::http {

// Plain-text error: body is `message` + "\n", Content-Type "text/plain; charset=utf-8",
// X-Content-Type-Options "nosniff".
Response textError(beast_http::status status, std::string_view message);

// Plain-text success body sent as is (no newline added), Content-Type "text/plain; charset=utf-8".
Response plainText(beast_http::status status, std::string body);

// JSON answer: `document` is a finished base::JsonWriter document (value plus "\n"),
// Content-Type "application/json".
Response jsonResponse(beast_http::status status, std::string document);

// Redirect to `location` with the given 3xx status and the short HTML body browsers expect.
Response redirect(beast_http::status status, std::string_view location, beast_http::verb method);

// Sets the three security headers, replacing earlier values.
void applySecurityHeaders(Response& response);

// The security-header layer around a handler (usually the route table).
Handler securityHeaders(Handler next);

}  // namespace quellhaven::http
