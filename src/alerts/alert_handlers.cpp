// The alert endpoints' answers: the switch and history as JSON, and the test mail on request.
#include "alerts/alert_handlers.hpp"

#include "http/responses.hpp"

namespace quellhaven::alerts {

// The switch is copied into the handler while the alerter is only referenced, so each request
// reads the history as it stands then.
http::Handler alertsHandler(bool enabled, const Alerter& alerter) {
  return [enabled, &alerter](http::Request&) -> boost::asio::awaitable<http::Response> {
    co_return http::jsonResponse(http::beast_http::status::ok, alertsDocument(enabled, alerter.GetAlertHistory()));
  };
}

http::Handler testAlertHandler(Alerter& alerter) {
  return [&alerter](http::Request& request) -> boost::asio::awaitable<http::Response> {
    // Checked first, so that another method neither sends a mail nor reaches the rate limit.
    if (request.methodText != "POST") {
      co_return http::textError(http::beast_http::status::method_not_allowed, "method not allowed");
    }
    // Two results are nested: the outer one is empty when the limit refuses, the inner one tells
    // whether the mail went out. The outer must be tested before it is dereferenced.
    auto limited = co_await alerter.LimitedTestAlert();
    if (!limited) co_return http::textError(http::beast_http::status::too_many_requests, "rate limited");
    auto& sent = *limited;
    if (!sent) co_return http::textError(http::beast_http::status::internal_server_error, sent.error().message);
    co_return http::plainText(http::beast_http::status::ok, "test alert sent");
  };
}

}  // namespace quellhaven::alerts
