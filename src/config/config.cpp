// Reading the settings from the environment: the value rules and each setting's default.
// Called once by main.
#include "config/config.hpp"

#include "base/timeouts.hpp"
#include "base/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace quellhaven::config {
namespace {

bool isBlankOrTab(char c) { return c == ' ' || c == '\t'; }

// Compares characters directly, so the result does not depend on the locale and a negative char
// value is harmless, which std::isdigit does not promise.
bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<std::int64_t> signedDecimalPrefix(std::string_view s) {
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    negative = s[i] == '-';
    ++i;
  }
  // A lone sign or an empty text has no number, which is kept distinct from a number that reads as
  // 0.
  if (i >= s.size() || !isDigit(s[i])) return std::nullopt;
  // Accumulate as a negative number so that INT64_MIN fits.
  std::int64_t value = 0;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  for (; i < s.size() && isDigit(s[i]); ++i) {
    int digit = s[i] - '0';
    // The division truncates toward zero, so this is the exact limit for value * 10 - digit to
    // stay at or above kMin. With value at -922337203685477580, a next digit 8 lands on INT64_MIN
    // and passes, while 9 is refused before the multiplication can overflow.
    if (value < (kMin + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (!negative) {
    // INT64_MIN has no positive counterpart: "9223372036854775808" is refused here because
    // negating it would overflow, while the same digits after a minus sign are returned.
    if (value == kMin) return std::nullopt;
    value = -value;
  }
  return value;
}

std::optional<std::int64_t> leadingInteger(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && isBlankOrTab(s[i])) ++i;
  // When the text is blank throughout, i equals the size; substr then gives an empty view and the
  // result is nullopt.
  return signedDecimalPrefix(s.substr(i));
}

std::optional<std::int64_t> wholeInteger(std::string_view s) {
  const size_t sign = !s.empty() && (s[0] == '+' || s[0] == '-') ? 1 : 0;
  // The size check has to come first, since all_of is true for the empty range left by "" or "-".
  if (s.size() == sign || !std::all_of(s.begin() + static_cast<std::ptrdiff_t>(sign), s.end(), isDigit)) {
    return std::nullopt;
  }
  // Everything after the sign is a digit by now, so the prefix read covers the whole text and can
  // fail only on a number out of range.
  return signedDecimalPrefix(s);
}

namespace {

// Reads "[blanks][+|-]digits[.digits][(e|E)[+|-]digits]" from the front.
std::optional<double> leadingFloat(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && isBlankOrTab(s[i])) ++i;
  size_t start = i;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t intDigits = 0;
  while (i < s.size() && isDigit(s[i])) ++i, ++intDigits;
  size_t fracDigits = 0;
  if (i < s.size() && s[i] == '.') {
    size_t j = i + 1;
    while (j < s.size() && isDigit(s[j])) ++j, ++fracDigits;
    // The point is consumed only with a digit on at least one side: "5." and ".5" are numbers, "."
    // is not.
    if (intDigits + fracDigits > 0) i = j;
  }
  if (intDigits + fracDigits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    size_t j = i + 1;
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
    // An exponent counts only when it has a digit. Otherwise i stays before the "e", so "2e" and
    // "2e+" both read as 2.
    if (j < s.size() && isDigit(s[j])) {
      while (j < s.size() && isDigit(s[j])) ++j;
      i = j;
    }
  }
  // strtod needs a terminated string and also accepts hexadecimal, "inf" and "nan". Handing it
  // only the scanned decimal text keeps those out: "0x10" arrives as "0".
  std::string number(s.substr(start, i - start));
  // strtod sets errno on a range error but does not clear it on success, so an old ERANGE would be
  // mistaken for this call's.
  errno = 0;
  char* end = nullptr;
  double value = std::strtod(number.c_str(), &end);
  // Only overflow is refused. ERANGE is also possible for a result too close to zero, and that
  // tiny or zero value is returned.
  if (errno == ERANGE && (value == HUGE_VAL || value == -HUGE_VAL)) return std::nullopt;
  return value;
}

// Treats an empty variable like an unset one. Nothing is trimmed, so a value of blanks alone still
// counts as set.
std::optional<std::string> nonEmpty(const EnvLookup& lookup, std::string_view name) {
  auto value = lookup(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

// n units as a duration, saturated instead of overflowing for absurd values.
Duration scaled(std::int64_t n, std::int64_t nanosPerUnit) {
  std::int64_t out;
  if (__builtin_mul_overflow(n, nanosPerUnit, &out)) {
    // The sign of n picks the end to saturate at, which is right only while nanosPerUnit is
    // positive, as it is in the constants below.
    out = n < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  }
  return Duration(out);
}

constexpr std::int64_t kNanosPerMilli = 1'000'000;
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int64_t kNanosPerMinute = 60 * kNanosPerSecond;

}  // namespace

EnvLookup processEnv() {
  return [](std::string_view name) -> std::optional<std::string> {
    // getenv needs a terminated name, which a string_view does not guarantee, hence the temporary
    // string. The value is copied out, so the result does not depend on the environment's own
    // storage.
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

std::string env(const EnvLookup& lookup, std::string_view name, std::string_view fallback) {
  if (auto value = nonEmpty(lookup, name)) return *value;
  return std::string(fallback);
}

namespace {

// An integer setting read by `read`: unset or empty gives `fallback`, and so does a value that
// reads as no number or as 0 unless written exactly "0" ("00", "-0", "0x10" give the default).
std::int64_t intSetting(const EnvLookup& lookup, std::string_view name, std::int64_t fallback,
                        std::optional<std::int64_t> (*read)(std::string_view)) {
  auto raw = nonEmpty(lookup, name);
  if (!raw) return fallback;
  auto number = read(*raw);
  // Negative numbers pass through unchanged; a setting with a narrower range is corrected by
  // whoever reads it.
  if (number && *number != 0) return *number;
  return *raw == "0" ? 0 : fallback;
}

}  // namespace

std::int64_t envInt(const EnvLookup& lookup, std::string_view name, std::int64_t fallback) {
  return intSetting(lookup, name, fallback, leadingInteger);
}

std::int64_t envWholeInt(const EnvLookup& lookup, std::string_view name, std::int64_t fallback) {
  return intSetting(lookup, name, fallback, wholeInteger);
}

// Follows the integer settings' rule for zero: "0" gives 0, but "0.0" gives the default, as does a
// number so small that it reads as 0.
double envFloat(const EnvLookup& lookup, std::string_view name, double fallback) {
  auto raw = nonEmpty(lookup, name);
  if (!raw) return fallback;
  auto number = leadingFloat(*raw);
  if (number && *number != 0) return *number;
  return *raw == "0" ? 0.0 : fallback;
}

bool envBool(const EnvLookup& lookup, std::string_view name, bool fallback) {
  // Asks the lookup directly because the test for emptiness has to follow the trimming. An
  // unrecognised word is false even where the default is true, so ENABLE_CACHE=enabled turns the
  // cache off.
  auto raw = lookup(name);
  if (!raw) return fallback;
  std::string word(base::trimUnicodeSpace(*raw));
  if (word.empty()) return fallback;
  for (char& c : word) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return word == "1" || word == "true" || word == "yes" || word == "on";
}

std::vector<std::string> splitCSV(std::string_view value) {
  std::vector<std::string> parts;
  value = base::trimUnicodeSpace(value);
  if (value.empty()) return parts;
  while (true) {
    size_t comma = value.find(',');
    std::string_view piece = base::trimUnicodeSpace(value.substr(0, comma));
    if (!piece.empty()) parts.emplace_back(piece);
    // Leaving here comes before remove_prefix because npos + 1 wraps to 0, which would keep the
    // last piece and loop forever. For "a, ,b" the passes give "a", an empty piece that is
    // dropped, and "b".
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return parts;
}

std::variant<Config, MissingEnv> loadConfigFrom(const EnvLookup& lookup) {
  Config c;
  // Copies the value into the field and returns true, or leaves the field alone and returns false,
  // on which the caller returns at once with that variable's name.
  auto required = [&](std::string_view name, std::string& field) {
    auto value = nonEmpty(lookup, name);
    if (!value) return false;
    field = *value;
    return true;
  };

  c.ListenAddr = env(lookup, "LISTEN_ADDR", ":8080");
  c.TrustedProxiesRaw = lookup("TRUSTED_PROXIES_CIDR").value_or("");
  // The list can be empty although the raw text is not, as with ",", so the raw text is kept
  // beside it.
  c.TrustedProxiesCIDR = splitCSV(c.TrustedProxiesRaw);
  if (!required("PB_URL", c.PBBaseURL)) return MissingEnv{"PB_URL"};
  c.PBAuthCollection = env(lookup, "PB_AUTH_COLLECTION", "_dev_telemetry_service");
  if (!required("PB_IDENTITY", c.PBIdentity)) return MissingEnv{"PB_IDENTITY"};
  if (!required("PB_PASSWORD", c.PBPassword)) return MissingEnv{"PB_PASSWORD"};
  c.PBTargetColl = env(lookup, "PB_TARGET_COLLECTION", "_dev_telemetry_data");
  c.MaxBodyBytes = envInt(lookup, "MAX_BODY_BYTES", 1024);
  c.RateLimitRPM = envInt(lookup, "RATE_LIMIT_RPM", 60);
  c.RateBurst = envInt(lookup, "RATE_BURST", 20);
  c.RateKeyMode = env(lookup, "RATE_KEY_MODE", "ip");
  c.RateKeyHeader = env(lookup, "RATE_KEY_HEADER", "X-Telemetry-Key");
  // The default goes through the same scaling as a value from the environment, so the constant's
  // count must be in milliseconds; the alert constants below must likewise count minutes.
  c.RequestTimeout = scaled(envInt(lookup, "UPSTREAM_TIMEOUT_MS", timeouts::kStoreRequest.count()), kNanosPerMilli);
  c.EnableReqLogging = envBool(lookup, "ENABLE_REQUEST_LOGGING", false);
  c.RedisURL = env(lookup, "REDIS_URL", "");
  c.EnableRedis = envBool(lookup, "ENABLE_REDIS", false);
  c.CacheTTL = scaled(envInt(lookup, "CACHE_TTL_SECONDS", 60), kNanosPerSecond);
  c.CacheEnabled = envBool(lookup, "ENABLE_CACHE", true);
  c.AlertEnabled = envBool(lookup, "ALERT_ENABLED", false);
  c.SMTPHost = env(lookup, "SMTP_HOST", "");
  c.SMTPPort = envInt(lookup, "SMTP_PORT", 587);
  c.SMTPUser = env(lookup, "SMTP_USER", "");
  c.SMTPPassword = env(lookup, "SMTP_PASSWORD", "");
  c.SMTPFrom = env(lookup, "SMTP_FROM", kDefaultSMTPFrom);
  c.SMTPTo = splitCSV(lookup("SMTP_TO").value_or(""));
  c.SMTPUseTLS = envBool(lookup, "SMTP_USE_TLS", false);
  c.AlertFailureThreshold = envFloat(lookup, "ALERT_FAILURE_THRESHOLD", 20.0);
  // Can be zero or negative here; fixAlertCheckInterval replaces such a value afterwards.
  c.AlertCheckInterval =
      scaled(envInt(lookup, "ALERT_CHECK_INTERVAL_MIN", timeouts::kAlertCheckInterval.count()), kNanosPerMinute);
  c.AlertCooldown = scaled(envInt(lookup, "ALERT_COOLDOWN_MIN", timeouts::kAlertCooldown.count()), kNanosPerMinute);
  c.RateLimitRedis = envBool(lookup, "RATE_LIMIT_REDIS", false);
  // Below 1 (the exact "0" or a negative number) caps nothing: the default, no cap.
  c.StatsMaxRecords = envWholeInt(lookup, "STATS_MAX_RECORDS", kNoStatsRecordCap);
  if (c.StatsMaxRecords < 1) c.StatsMaxRecords = kNoStatsRecordCap;
  // No cap is 0 and passes through min unchanged, while 5,000,000 becomes 1,000,000.
  c.StatsMaxRecords = std::min(c.StatsMaxRecords, kMaxStatsRecords);
  c.StatsDayTallies = envBool(lookup, "STATS_DAY_TALLIES", true);
  // No day settles before it has ended, and a cached day lives at least an hour.
  // A year of hours at most: longer says nothing more and would overflow as milliseconds.
  constexpr std::int64_t kYearHours = 366 * 24;
  c.StatsSettleHours = std::clamp<std::int64_t>(envWholeInt(lookup, "STATS_SETTLE_HOURS", 6), 0, kYearHours);
  c.StatsDayTTLHours = envWholeInt(lookup, "STATS_DAY_TTL_HOURS", 24);
  // A value below 1 takes the default of 24 and not the nearest allowed hour, unlike the settle
  // hours, where -3 is clamped to 0.
  if (c.StatsDayTTLHours < 1) c.StatsDayTTLHours = 24;
  c.StatsDayTTLHours = std::min(c.StatsDayTTLHours, kYearHours);
  c.AlertAppFailureThreshold = envFloat(lookup, "ALERT_APP_FAILURE_THRESHOLD", 0);
  c.AlertAppMinInstalls = envWholeInt(lookup, "ALERT_APP_MIN_INSTALLS", 5);
  // Trimmed before use, so a value of blanks alone leaves the folder empty, which means off.
  c.SpoolDir = std::string(base::trimUnicodeSpace(lookup("SPOOL_DIR").value_or("")));
  c.SpoolMaxBytes = envWholeInt(lookup, "SPOOL_MAX_BYTES", kDefaultSpoolMaxBytes);
  if (c.SpoolMaxBytes < 1) c.SpoolMaxBytes = kDefaultSpoolMaxBytes;
  c.PBBatch = envBool(lookup, "PB_BATCH", false);
  c.MetricsService = envBool(lookup, "METRICS_SERVICE", false);
  return c;
}

std::optional<std::string> fixAlertCheckInterval(Config& config) {
  // A positive interval is left alone and gives no warning. For "-5" the interval arrives as minus
  // five minutes, is replaced in place, and the warning is returned for the caller to log.
  if (config.AlertCheckInterval > Duration::zero()) return std::nullopt;
  config.AlertCheckInterval = scaled(timeouts::kAlertCheckInterval.count(), kNanosPerMinute);
  return fmt::format("WARN: ALERT_CHECK_INTERVAL_MIN must be a positive number of minutes; using {}",
                     timeouts::kAlertCheckInterval.count());
}

}  // namespace quellhaven::config
