// Copies of the settings each component reads, out of the service configuration.
#include "assembly/settings.hpp"

namespace quellhaven::assembly {

// Braced values bind by position, not by name, so their order must follow the field order of
// store::PBSettings; reordering either side alone can put a value in the wrong field.
store::PBSettings pbSettingsFrom(const config::Config& config) {
  return store::PBSettings{config.PBBaseURL, config.PBAuthCollection, config.PBIdentity, config.PBPassword,
                           config.PBTargetColl};
}

ingest::IngestSettings ingestSettingsFrom(const config::Config& config) {
  return ingest::IngestSettings{ingest::RateKeySettings{config.RateKeyMode, config.RateKeyHeader},
                                config.MaxBodyBytes, config.RequestTimeout, config.EnableReqLogging};
}

spool::SpoolSettings spoolSettingsFrom(const config::Config& config) {
  // RequestTimeout also goes to the ingest settings, so changing that one setting moves both.
  return spool::SpoolSettings{config.SpoolDir, config.SpoolMaxBytes, config.PBBatch, config.RequestTimeout};
}

dashboard::DashboardSettings dashboardSettingsFrom(const config::Config& config) {
  // StatsDayTallies picks the time bound, and dayTallySettingsFrom copies the same flag.
  // Converting both branches to nanoseconds gives the conditional a single type.
  return dashboard::DashboardSettings{config.CacheEnabled, config.CacheTTL,
                                      config.StatsDayTallies ? std::chrono::nanoseconds(timeouts::kDashboardDayTallies)
                                                             : std::chrono::nanoseconds(timeouts::kDashboard)};
}

dashboard::DayTallySettings dayTallySettingsFrom(const config::Config& config) {
  // The plain counts get their unit here: a StatsSettleHours of 48 becomes 48 h. Zero or negative
  // counts pass through unchanged.
  return dashboard::DayTallySettings{config.StatsDayTallies, std::chrono::hours(config.StatsSettleHours),
                                     std::chrono::hours(config.StatsDayTTLHours)};
}

alerts::AlertConfig alertConfigFrom(const config::Config& config) {
  // Filled by name, so order is free, but a field without an assignment below keeps its initial
  // value.
  alerts::AlertConfig out;
  // The remaining fields are copied even when this is false.
  out.Enabled = config.AlertEnabled;
  out.SMTPHost = config.SMTPHost;
  out.SMTPPort = config.SMTPPort;
  out.SMTPUser = config.SMTPUser;
  out.SMTPPassword = config.SMTPPassword;
  out.SMTPFrom = config.SMTPFrom;
  out.SMTPTo = config.SMTPTo;
  out.UseTLS = config.SMTPUseTLS;
  out.FailureThreshold = config.AlertFailureThreshold;
  out.CheckInterval = config.AlertCheckInterval;
  out.Cooldown = config.AlertCooldown;
  out.AppFailureThreshold = config.AlertAppFailureThreshold;
  out.AppMinInstalls = config.AlertAppMinInstalls;
  return out;
}

}  // namespace quellhaven::assembly
