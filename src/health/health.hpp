// The /healthz endpoint: reports whether the store accepts the service's sign-in and answers.
#pragma once

#include "http/message.hpp"
#include "base/timeouts.hpp"
#include "store/pb_client.hpp"

#include <chrono>

namespace quellhaven::health {

// Deadline of the health check: its sign-in attempt and the store's health request together.
inline constexpr auto kHealthTimeout = timeouts::kHealth;

// Any method: 200 {"pocketbase":"connected","status":"ok","time":...} while a sign-in token
// is held or can be obtained and the store answers its GET /api/health with a 2xx (the answer
// shared by concurrent checks and reused for timeouts::kStoreHealthReuse), all within 2
// seconds; else 503 with "disconnected"/"degraded". The store client must outlive the handler.
http::Handler healthHandler(store::PBClient& store);

// The current UTC time as RFC 3339 to the second ("2025-03-01T14:05:09Z").
std::string utcTimestampNow();

}  // namespace quellhaven::health
