// The few settings each component reads, taken from the service configuration. Called by the
// assembly (service.cpp) and by tests that build one component alone.
#pragma once

#include "alerts/alert_config.hpp"
#include "config/config.hpp"
#include "dashboard/day_tallies.hpp"
#include "dashboard/read_endpoints.hpp"
#include "ingest/telemetry_handler.hpp"
#include "spool/spool.hpp"
#include "store/pb_client.hpp"

namespace quellhaven::assembly {

// PB_URL, PB_AUTH_COLLECTION, PB_IDENTITY, PB_PASSWORD, PB_TARGET_COLLECTION.
store::PBSettings pbSettingsFrom(const config::Config& config);

// RATE_KEY_MODE, RATE_KEY_HEADER, MAX_BODY_BYTES, UPSTREAM_TIMEOUT_MS, ENABLE_REQUEST_LOGGING.
ingest::IngestSettings ingestSettingsFrom(const config::Config& config);

// SPOOL_DIR, SPOOL_MAX_BYTES, PB_BATCH, UPSTREAM_TIMEOUT_MS.
spool::SpoolSettings spoolSettingsFrom(const config::Config& config);

// ENABLE_CACHE, CACHE_TTL_SECONDS, and the longer time bound with STATS_DAY_TALLIES.
dashboard::DashboardSettings dashboardSettingsFrom(const config::Config& config);

// STATS_DAY_TALLIES, STATS_SETTLE_HOURS, STATS_DAY_TTL_HOURS.
dashboard::DayTallySettings dayTallySettingsFrom(const config::Config& config);

// ALERT_ENABLED, the SMTP_* settings, ALERT_FAILURE_THRESHOLD, ALERT_CHECK_INTERVAL_MIN,
// ALERT_COOLDOWN_MIN, and the per-application alerts' ALERT_APP_FAILURE_THRESHOLD and
// ALERT_APP_MIN_INSTALLS.
alerts::AlertConfig alertConfigFrom(const config::Config& config);

}  // namespace quellhaven::assembly
