#include "ingest/telemetry_handler.hpp"

#include "http/responses.hpp"
#include "http/utf8.hpp"
#include "ingest/telemetry_in.hpp"
#include "ingest/validate.hpp"
#include "store/record_writes.hpp"

#include <algorithm>
#include <cstdint>

namespace quellhaven::ingest {
namespace {

using http::beast_http::status;

}  // namespace

std::string rateKey(const http::Request& request, const config::Config& config, const ProxyTrust* proxies) {
  if (config.RateKeyMode == "header") {
    auto header = request.headers.find(config.RateKeyHeader);
    if (header == request.headers.end()) return "missing";
    std::string_view value = http::trimUnicodeSpace(header->value());
    return value.empty() ? std::string("missing") : std::string(value);
  }
  auto address = getClientIP(request, proxies);
  return address ? canonicalText(*address) : std::string("unknown");
}

http::Handler telemetryHandler(IngestDeps deps) {
  return [deps](http::Request& request) -> boost::asio::awaitable<http::Response> {
    const config::Config& config = deps.config;
    // Exactly "POST": other spellings and methods are refused before they cost a token.
    if (request.methodText != "POST") co_return http::textError(status::method_not_allowed, "method not allowed");

    if (!deps.limiter.Allow(rateKey(request, config, deps.proxies))) {
      co_return http::textError(status::too_many_requests, "rate limited");
    }

    std::string body;
    if (request.readBody) {
      auto read = co_await request.readBody(std::max<std::int64_t>(config.MaxBodyBytes, 0));
      if (!read) {
        http::Response refused = http::textError(status::bad_request, "invalid body");
        // The rest of an oversized body is still on the wire: the connection cannot be reused.
        refused.closeConnection = true;
        co_return refused;
      }
      body = std::move(*read);
    }

    auto decoded = decodeTelemetry(body);
    if (!decoded) co_return http::textError(status::bad_request, "invalid json");
    TelemetryIn& report = *decoded;
    if (!validate(report)) co_return http::textError(status::bad_request, "invalid payload");

    store::TelemetryOut out = toTelemetryOut(std::move(report));
    std::string nsapp = deps.config.EnableReqLogging ? out.NSAPP : std::string();
    std::string reportStatus = deps.config.EnableReqLogging ? out.Status : std::string();

    // A non-positive time-out means the write has no deadline of its own; the client going
    // away still abandons it.
    http::Context context = config.RequestTimeout > config::Duration::zero()
                                ? request.context.withTimeout(config.RequestTimeout)
                                : request.context;
    auto stored = co_await store::UpsertTelemetry(deps.store, context, std::move(out));
    if (!stored) {
      deps.log.print("pocketbase write failed: {}", stored.error().message);
      co_return http::textError(status::bad_gateway, "upstream error");
    }
    if (config.EnableReqLogging) deps.log.print("telemetry accepted nsapp={} status={}", nsapp, reportStatus);
    co_return http::plainText(status::accepted, "accepted");
  };
}

}  // namespace quellhaven::ingest
