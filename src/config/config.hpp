// The service's settings, read once from the environment at start-up and only read afterwards.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <variant>
#include <string>
#include <string_view>
#include <vector>

namespace quellhaven::config {

using Duration = std::chrono::nanoseconds;

// Used when SMTP_FROM is not set.
inline constexpr std::string_view kDefaultSMTPFrom = "quellhaven@localhost";

// STATS_MAX_RECORDS: unset, no cap (kNoStatsRecordCap): every record of a window is read.
// Set, the newest that many of a window (of a day with day tallies), at most kMaxStatsRecords.
// A bigger read costs time (pages of 1,000) but no memory beyond the tallies: pages are
// aggregated as they arrive.
inline constexpr std::int64_t kNoStatsRecordCap = 0;
inline constexpr std::int64_t kMaxStatsRecords = 1'000'000;

// SPOOL_MAX_BYTES: 1 GiB of queued reports (about two million) by default.
inline constexpr std::int64_t kDefaultSpoolMaxBytes = std::int64_t{1} << 30;

struct Config {
  std::string ListenAddr;
  std::vector<std::string> TrustedProxiesCIDR;
  std::string PBBaseURL;
  std::string PBAuthCollection;
  std::string PBIdentity;
  std::string PBPassword;
  std::string PBTargetColl;
  std::int64_t MaxBodyBytes = 0;
  std::int64_t RateLimitRPM = 0;
  std::int64_t RateBurst = 0;
  std::string RateKeyMode;
  std::string RateKeyHeader;
  Duration RequestTimeout{};
  bool EnableReqLogging = false;
  std::string RedisURL;
  bool EnableRedis = false;
  Duration CacheTTL{};
  bool CacheEnabled = false;
  bool AlertEnabled = false;
  std::string SMTPHost;
  std::int64_t SMTPPort = 0;
  std::string SMTPUser;
  std::string SMTPPassword;
  std::string SMTPFrom;
  std::vector<std::string> SMTPTo;
  bool SMTPUseTLS = false;
  double AlertFailureThreshold = 0;
  Duration AlertCheckInterval{};
  Duration AlertCooldown{};
  bool RateLimitRedis = false;  // keep the rate-limit windows in the Redis at REDIS_URL
  // How many of a window's (a day's) newest records the statistics read: 1 to
  // kMaxStatsRecords, or kNoStatsRecordCap for all of them.
  std::int64_t StatsMaxRecords = kNoStatsRecordCap;
  // A window's statistics as the merge of one tally per local day; closed days (ended
  // StatsSettleHours ago) cached for StatsDayTTLHours. Off: one read of the window.
  bool StatsDayTallies = true;
  std::int64_t StatsSettleHours = 6;
  std::int64_t StatsDayTTLHours = 24;
  // Per-application failure alerts: percent (0 or less: off), and the least number of an
  // application's installations in the window that count.
  double AlertAppFailureThreshold = 0;
  std::int64_t AlertAppMinInstalls = 5;
  // The durable intake: its folder (empty: off), the bytes its queue may hold, and delivery
  // in batches of PocketBase's batch API.
  std::string SpoolDir;
  std::int64_t SpoolMaxBytes = kDefaultSpoolMaxBytes;
  bool PBBatch = false;
  // The service's own health (requests, store, cache, limiter, alerts, process) appended to
  // /metrics.
  bool MetricsService = false;
  // The raw TRUSTED_PROXIES_CIDR value, which start-up checks for blankness.
  std::string TrustedProxiesRaw;
};

// Looks up one environment variable; nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment.
EnvLookup processEnv();

// The reading rules. Each takes the lookup so tests can supply their own environment.
std::string env(const EnvLookup& lookup, std::string_view name, std::string_view fallback);
std::int64_t envInt(const EnvLookup& lookup, std::string_view name, std::int64_t fallback);
double envFloat(const EnvLookup& lookup, std::string_view name, double fallback);
// Unicode white space (base::trimUnicodeSpace) trimmed, then lower-cased: "1", "true", "yes",
// "on" are true, any other word false; unset or blank after trimming gives `fallback`.
bool envBool(const EnvLookup& lookup, std::string_view name, bool fallback);
// The value split at ",", the whole and each piece trimmed of Unicode white space, empty
// pieces dropped.
std::vector<std::string> splitCSV(std::string_view value);

// Reads "[+|-]digits" at the very start of `s`, ignoring what follows ("7abc" is 7); nullopt
// when no digit follows the optional sign or the number does not fit in 64 signed bits.
std::optional<std::int64_t> signedDecimalPrefix(std::string_view s);

// signedDecimalPrefix after leading blanks and tabs (the integer settings' rule): nullopt also
// when any other character, a newline say, comes before the number.
std::optional<std::int64_t> leadingInteger(std::string_view s);

// The whole of `s` as "[+|-]digits" fitting in 64 signed bits; nullopt for anything else
// ("1e9", "12abc", " 5", "", "-").
std::optional<std::int64_t> wholeInteger(std::string_view s);

// The rule of the settings the service adds to the original table (SPOOL_MAX_BYTES,
// STATS_MAX_RECORDS, STATS_SETTLE_HOURS, STATS_DAY_TTL_HOURS, ALERT_APP_MIN_INSTALLS): the
// value must be a whole number (wholeInteger), else `fallback`; as with envInt, 0 counts only
// when written "0". A prefix read would take "1e9" bytes as 1.
std::int64_t envWholeInt(const EnvLookup& lookup, std::string_view name, std::int64_t fallback);

// Reads every setting in table order. Returns the name of the first required variable
// (PB_URL, PB_IDENTITY, PB_PASSWORD) that is missing or empty instead of a Config.
struct MissingEnv {
  std::string name;
};
std::variant<Config, MissingEnv> loadConfigFrom(const EnvLookup& lookup);

// The failure-rate monitor needs a positive check interval. A value of zero or below (from
// "0" or a negative number) falls back to the default of 15 minutes; the returned line is
// the warning start-up logs in that case.
std::optional<std::string> fixAlertCheckInterval(Config& config);

}  // namespace quellhaven::config
