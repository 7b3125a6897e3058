// Builders for plain-text, JSON and redirect answers, and the security-header layer that
// every answer of the service passes through.
#include "http/responses.hpp"

#include <memory>
#include <utility>

namespace quellhaven::http {
namespace {

constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";

// Escapes the five characters that matter inside an HTML attribute or text.
std::string htmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

Response withBody(beast_http::status status, std::string_view contentType, std::string body) {
  Response response;
  response.status = status;
  response.headers.set(beast_http::field::content_type, contentType);
  response.body = std::move(body);
  return response;
}

// Runs `next` and stamps the headers on whatever it answered. Takes the handler by shared
// pointer so the coroutine frame keeps it alive on its own.
boost::asio::awaitable<Response> runWithSecurityHeaders(std::shared_ptr<const Handler> next, Request& request) {
  Response response = co_await (*next)(request);
  applySecurityHeaders(response);
  co_return response;
}

}  // namespace

Response textError(beast_http::status status, std::string_view message) {
  std::string body;
  body.reserve(message.size() + 1);
  body.append(message).push_back('\n');
  Response response = withBody(status, kTextPlain, std::move(body));
  response.headers.set("X-Content-Type-Options", "nosniff");
  return response;
}

Response plainText(beast_http::status status, std::string body) {
  return withBody(status, kTextPlain, std::move(body));
}

Response jsonResponse(beast_http::status status, std::string document) {
  return withBody(status, "application/json", std::move(document));
}

Response redirect(beast_http::status status, std::string_view location, beast_http::verb method) {
  Response response;
  response.status = status;
  response.headers.set(beast_http::field::location, location);
  // Browsers show the body only when they do not follow the redirect; HEAD answers get the
  // type but no body, other methods neither.
  if (method == beast_http::verb::get || method == beast_http::verb::head) {
    response.headers.set(beast_http::field::content_type, "text/html; charset=utf-8");
  }
  if (method == beast_http::verb::get) {
    response.body = "<a href=\"" + htmlEscape(location) + "\">" +
                    std::string(beast_http::obsolete_reason(status)) + "</a>.\n\n";
  }
  return response;
}

void applySecurityHeaders(Response& response) {
  response.headers.set("X-Content-Type-Options", "nosniff");
  response.headers.set("X-Frame-Options", "DENY");
  response.headers.set("Referrer-Policy", "no-referrer");
}

Handler securityHeaders(Handler next) {
  auto shared = std::make_shared<const Handler>(std::move(next));
  return [shared](Request& request) { return runWithSecurityHeaders(shared, request); };
}

}  // namespace quellhaven::http
