// POST /telemetry from request to store write: checks, body, decoding, validation, upsert.
#include "ingest/telemetry_handler.hpp"

#include "http/responses.hpp"
#include "base/utf8.hpp"
#include "ingest/telemetry_in.hpp"
#include "ingest/validate.hpp"
#include "store/record_writes.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>

namespace quellhaven::ingest {
namespace {

using http::beast_http::status;

// Decodes and checks a report into `out`: the refusal's text, or "" for a report the store
// can take. Kept out of the handler's coroutine so that its frame, held while the store
// write waits, does not carry the decoded form too.
std::string_view readReport(std::string_view body, store::TelemetryOut& out) {
  auto decoded = decodeTelemetry(body);
  if (!decoded) return "invalid json";
  if (!validate(*decoded)) return "invalid payload";
  out = toTelemetryOut(std::move(*decoded));
  return {};
}

http::Response unreadableBody() {
  http::Response refused = http::textError(status::bad_request, "invalid body");
  // The rest of an oversized body is still on the wire: the connection cannot be reused.
  refused.closeConnection = true;
  return refused;
}

}  // namespace

std::string rateKey(const http::Request& request, const RateKeySettings& settings, const ProxyTrust* proxies) {
  if (settings.RateKeyMode == "header") {
    auto header = request.headers.find(settings.RateKeyHeader);
    if (header == request.headers.end()) return "missing";
    std::string_view value = base::trimUnicodeSpace(header->value());
    return value.empty() ? std::string("missing") : std::string(value);
  }
  auto address = getClientIP(request, proxies);
  return address ? rateKeyText(*address) : std::string("unknown");
}

http::Handler telemetryHandler(IngestDeps deps) { return telemetryHandler(std::move(deps), ReportIntake()); }

http::Handler telemetryHandler(IngestDeps deps, ReportIntake intake) {
  return [deps, intake](http::Request& request) -> boost::asio::awaitable<http::Response> {
    const IngestSettings& settings = deps.settings;
    // Exactly "POST": other spellings and methods are refused before they cost a token.
    if (request.methodText != "POST") co_return http::textError(status::method_not_allowed, "method not allowed");

    {
      std::string key = rateKey(request, settings.RateKey, deps.proxies);
      bool allowed = deps.sharedLimiter ? co_await deps.sharedLimiter->Allow(request.context, key)
                                        : deps.limiter.Allow(key);
      if (!allowed) co_return http::textError(status::too_many_requests, "rate limited");
    }

    // On the heap, and handed to the store write outside any co_await expression: the frame,
    // held while the store takes its time, then carries no copy of the report.
    auto out = std::make_unique<store::TelemetryOut>();
    {
      base::Result<std::string> body(boost::system::in_place_value);
      if (request.readBody) {
        body = co_await request.readBody(std::max<std::int64_t>(settings.MaxBodyBytes, 0));
        if (!body) co_return unreadableBody();
      }
      std::string_view problem = readReport(*body, *out);
      if (!problem.empty()) co_return http::textError(status::bad_request, problem);
    }
    std::string nsapp = settings.EnableReqLogging ? out->NSAPP : std::string();
    std::string reportStatus = settings.EnableReqLogging ? out->Status : std::string();

    if (intake) {
      auto taking = intake(std::move(*out));
      out.reset();
      http::Response answer = co_await std::move(taking);
      if (settings.EnableReqLogging && answer.status == status::accepted) {
        deps.log.print("telemetry accepted nsapp={} status={}", nsapp, reportStatus);
      }
      co_return answer;
    }

    // A non-positive time-out means the write has no deadline of its own; the client going
    // away still abandons it.
    base::Context context = settings.RequestTimeout > std::chrono::nanoseconds::zero()
                                ? request.context.withTimeout(settings.RequestTimeout)
                                : request.context;
    auto write = store::UpsertTelemetry(deps.store, deps.recordIds, context, std::move(*out));
    out.reset();
    auto stored = co_await std::move(write);
    if (!stored) {
      deps.log.print("pocketbase write failed: {}", stored.error().message);
      co_return http::textError(status::bad_gateway, "upstream error");
    }
    if (deps.recordWritten && !stored->created.empty()) deps.recordWritten(stored->created);
    if (settings.EnableReqLogging) deps.log.print("telemetry accepted nsapp={} status={}", nsapp, reportStatus);
    co_return http::plainText(status::accepted, "accepted");
  };
}

}  // namespace quellhaven::ingest
