// POST /telemetry: method check, per-sender rate limit, capped body, strict decoding,
// validation and the store write of one report.
#pragma once

#include "base/logger.hpp"
#include "http/message.hpp"
#include "ingest/client_ip.hpp"
#include "ingest/rate_limiter.hpp"
#include "ingest/shared_rate_limiter.hpp"
#include "store/pb_client.hpp"
#include "store/record_ids.hpp"
#include "store/telemetry.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace quellhaven::ingest {

// How a request's rate key is chosen (RATE_KEY_MODE, RATE_KEY_HEADER).
struct RateKeySettings {
  std::string RateKeyMode;    // "header": the header's value; anything else: the client address
  std::string RateKeyHeader;  // the header read in "header" mode
};

// The settings the handler reads.
struct IngestSettings {
  RateKeySettings RateKey;
  std::int64_t MaxBodyBytes = 0;              // longest body read; a negative value reads none
  std::chrono::nanoseconds RequestTimeout{};  // bound of the store write; none when not positive
  bool EnableReqLogging = false;              // log a line per stored report
};

// What the handler uses; every referenced component must outlive it.
struct IngestDeps {
  IngestSettings settings;
  const ProxyTrust* proxies;  // trusted reverse proxies; null when none are configured
  RateLimiter& limiter;
  SharedRateLimiter* sharedLimiter;  // decides instead of `limiter` when set (RATE_LIMIT_REDIS)
  store::PBClient& store;
  store::RecordIds& recordIds;  // how the store's records are named
  base::Logger& log;
  // Told the store's creation time of each record the direct write stored (the day tallies
  // drop a settled day or hour it changed); empty for none.
  std::function<void(std::string_view created)> recordWritten = {};
};

// Answers 202 "accepted" once the report is stored; otherwise 405 "method not allowed",
// 429 "rate limited" (before the body is read), 400 "invalid body" (also closing the
// connection when the body is over MaxBodyBytes), 400 "invalid json", 400 "invalid payload",
// or 502 "upstream error" with the cause logged as "pocketbase write failed: <cause>". The
// store write runs under RequestTimeout (when positive) and is abandoned when the client
// goes away. Safe to run for many requests at once.
http::Handler telemetryHandler(IngestDeps deps);

// Takes an accepted report in place of the store write (the spool); its answer is the
// request's, and a 202 is logged as a stored report is.
using ReportIntake = std::function<boost::asio::awaitable<http::Response>(store::TelemetryOut report)>;

// As above up to validation, then `intake` instead of the store write.
http::Handler telemetryHandler(IngestDeps deps, ReportIntake intake);

// The rate key of a request: in "header" mode the trimmed value of the first RateKeyHeader
// header ("missing" when absent or blank), otherwise the client address's rateKeyText (the
// IPv4 address, or the IPv6 /64), "unknown" when there is none.
std::string rateKey(const http::Request& request, const RateKeySettings& settings, const ProxyTrust* proxies);

}  // namespace quellhaven::ingest
