#include "config/config.hpp"

#include <gtest/gtest.h>

#include <map>

namespace quellhaven::config {
namespace {

using namespace std::chrono_literals;

// The returned function owns its map, so it stays usable after the caller's map is gone. An absent
// name gives nullopt while a variable set to nothing gives an empty string, which lets the tests
// tell unset from empty.
EnvLookup fakeEnv(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

std::map<std::string, std::string> required() {
  return {{"PB_URL", "http://127.0.0.1:8090"}, {"PB_IDENTITY", "svc@example.com"}, {"PB_PASSWORD", "pw"}};
}

// Entries in extra override the required ones. std::get throws if the loader returned MissingEnv,
// so a test that blanks a required variable has to call loadConfigFrom itself.
Config load(std::map<std::string, std::string> extra) {
  auto vars = required();
  for (auto& [k, v] : extra) vars[k] = v;
  auto result = loadConfigFrom(fakeEnv(vars));
  return std::get<Config>(result);
}

TEST(ConfigTest, DefaultsWithOnlyRequiredVariables) {
  Config c = load({});
  EXPECT_EQ(c.ListenAddr, ":8080");
  EXPECT_TRUE(c.TrustedProxiesCIDR.empty());
  EXPECT_EQ(c.PBBaseURL, "http://127.0.0.1:8090");
  EXPECT_EQ(c.PBAuthCollection, "_dev_telemetry_service");
  EXPECT_EQ(c.PBIdentity, "svc@example.com");
  EXPECT_EQ(c.PBPassword, "pw");
  EXPECT_EQ(c.PBTargetColl, "_dev_telemetry_data");
  EXPECT_EQ(c.MaxBodyBytes, 1024);
  EXPECT_EQ(c.RateLimitRPM, 60);
  EXPECT_EQ(c.RateBurst, 20);
  EXPECT_EQ(c.RateKeyMode, "ip");
  EXPECT_EQ(c.RateKeyHeader, "X-Telemetry-Key");
  EXPECT_EQ(c.RequestTimeout, 4s);
  EXPECT_FALSE(c.EnableReqLogging);
  EXPECT_EQ(c.RedisURL, "");
  EXPECT_FALSE(c.EnableRedis);
  EXPECT_EQ(c.CacheTTL, 60s);
  // The cache and Redis have separate switches: with nothing set, caching is on while Redis is
  // off.
  EXPECT_TRUE(c.CacheEnabled);
  EXPECT_FALSE(c.AlertEnabled);
  EXPECT_EQ(c.SMTPHost, "");
  EXPECT_EQ(c.SMTPPort, 587);
  EXPECT_EQ(c.SMTPUser, "");
  EXPECT_EQ(c.SMTPPassword, "");
  EXPECT_EQ(c.SMTPFrom, kDefaultSMTPFrom);
  EXPECT_TRUE(c.SMTPTo.empty());
  EXPECT_FALSE(c.SMTPUseTLS);
  EXPECT_DOUBLE_EQ(c.AlertFailureThreshold, 20.0);
  EXPECT_EQ(c.AlertCheckInterval, 15min);
  EXPECT_EQ(c.AlertCooldown, 60min);
  EXPECT_FALSE(c.RateLimitRedis);
}

// The check runs in the order PB_URL, PB_IDENTITY, PB_PASSWORD and stops at the first gap. With no
// variables at all only PB_URL is named, and an empty value counts as missing just as an absent
// one does.
TEST(ConfigTest, FirstMissingRequiredVariableIsReported) {
  struct Case {
    std::map<std::string, std::string> vars;
    std::string missing;
  };
  const Case cases[] = {
      {{}, "PB_URL"},
      {{{"PB_URL", "http://x"}}, "PB_IDENTITY"},
      {{{"PB_URL", "http://x"}, {"PB_PASSWORD", "pw"}}, "PB_IDENTITY"},
      {{{"PB_URL", "http://x"}, {"PB_IDENTITY", "id"}, {"PB_PASSWORD", ""}}, "PB_PASSWORD"},
      {{{"PB_URL", ""}, {"PB_IDENTITY", "id"}, {"PB_PASSWORD", "pw"}}, "PB_URL"},
  };
  for (const auto& c : cases) {
    auto result = loadConfigFrom(fakeEnv(c.vars));
    ASSERT_TRUE(std::holds_alternative<MissingEnv>(result));
    EXPECT_EQ(std::get<MissingEnv>(result).name, c.missing);
  }
  // Required values are not trimmed: blanks count as set.
  auto vars = required();
  vars["PB_PASSWORD"] = "  ";
  EXPECT_EQ(std::get<Config>(loadConfigFrom(fakeEnv(vars))).PBPassword, "  ");
}

// Reading takes an optional sign and the leading digits, after skipping spaces and tabs but not a
// newline: "120rpm" is 120, while "\n5" falls back to 60. Zero is accepted only when the text is
// exactly "0"; "00", "-0" and " 0" all fall back, as does text with no leading number. A value one
// past the largest 64-bit integer also falls back instead of being clamped.
TEST(ConfigTest, IntegerReadingRule) {
  struct Case {
    std::optional<std::string> raw;
    std::int64_t want;
  };
  const Case cases[] = {
      {std::nullopt, 60}, {"", 60},         {"0", 0},       {"00", 60},  {"-0", 60},
      {"zero", 60},       {"0x10", 60},     {" 0", 60},     {"-5", -5},  {"120rpm", 120},
      {"30s", 30},        {"  \t42", 42},   {"+7", 7},      {"\n5", 60}, {"abc", 60},
      {"9223372036854775807", INT64_MAX}, {"9223372036854775808", 60},  {"-9223372036854775808", INT64_MIN},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> vars;
    // Leaving the variable out when raw is nullopt keeps the unset case distinct from the empty
    // string.
    if (c.raw) vars["N"] = *c.raw;
    EXPECT_EQ(envInt(fakeEnv(vars), "N", 60), c.want) << "raw=" << c.raw.value_or("<unset>");
  }
}

// Floats follow the same pattern: a leading number is enough, so " 7.25%" gives 7.25 and "1e"
// gives 1. Only the exact text "0" yields zero, which is why "0.0" returns the fallback of 20.
// "1e999" is too large for a double and falls back as well.
TEST(ConfigTest, FloatReadingRule) {
  struct Case {
    std::string raw;
    double want;
  };
  const Case cases[] = {
      {"12.5", 12.5}, {"0", 0.0},     {"0.0", 20.0}, {"", 20.0},  {"abc", 20.0}, {" 7.25%", 7.25},
      {"-3", -3.0},   {"1e2", 100.0}, {".5", 0.5},   {"5.", 5.0}, {"1e", 1.0},   {"1e999", 20.0},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(envFloat(fakeEnv({{"F", c.raw}}), "F", 20.0), c.want) << "raw=" << c.raw;
  }
}

// After trimming, a blank value takes the fallback. Otherwise true, yes, on and 1 mean true in
// either letter case, and the other words tried here mean false whatever the fallback is, so
// "enabled" turns a setting off that is on by default.
TEST(ConfigTest, BooleanReadingRule) {
  struct Case {
    std::optional<std::string> raw;
    bool fallback;
    bool want;
  };
  const Case cases[] = {
      {std::nullopt, true, true}, {"", true, true},       {"   ", true, true},   {"TRUE", false, true},
      {" Yes ", false, true},     {"on", false, true},    {"1", false, true},    {"false", true, false},
      {"0", true, false},         {"enabled", true, false}, {"y", true, false},
      // Unicode white space is trimmed like ASCII blanks: blank after trimming is unset.
      {"\xC2\xA0", true, true},     {"\xC2\xA0", false, false},  {"\xE3\x80\x80\n", true, true},
      {"\xC2\xA0on\xE2\x80\x83", false, true}, {"\xC2\x85TRUE\xE2\x80\xA8", false, true},
      {"\xE2\x80\x8Bon", false, false},  // a zero-width space is not white space
  };
  // A lone no-break space appears with both fallbacks, because a single case could not tell "takes
  // the fallback" from a fixed answer.
  for (const auto& c : cases) {
    std::map<std::string, std::string> vars;
    if (c.raw) vars["B"] = *c.raw;
    EXPECT_EQ(envBool(fakeEnv(vars), "B", c.fallback), c.want) << "raw=" << c.raw.value_or("<unset>");
  }
}

// Pieces are trimmed and empty ones dropped, but order and duplicates are kept: "a,a,b" stays
// three entries.
TEST(ConfigTest, SplitCSV) {
  EXPECT_EQ(splitCSV(" 10.0.0.0/8 , ,192.168.0.0/16, "), (std::vector<std::string>{"10.0.0.0/8", "192.168.0.0/16"}));
  EXPECT_TRUE(splitCSV("").empty());
  EXPECT_TRUE(splitCSV("  ").empty());
  EXPECT_TRUE(splitCSV(",").empty());
  EXPECT_EQ(splitCSV("a,a,b"), (std::vector<std::string>{"a", "a", "b"}));

  // Unicode white space trims the input and every piece like ASCII blanks do.
  const std::pair<std::string, std::vector<std::string>> unicode[] = {
      {"10.0.0.0/8,\xC2\xA0", {"10.0.0.0/8"}},
      {"\xC2\xA0", {}},
      {"\xE2\x80\x83" "a\xE3\x80\x80,\xC2\x85,\xE2\x80\xA9" "b\xC2\xA0", {"a", "b"}},
      {"a\xC2\xA0" "b", {"a\xC2\xA0" "b"}},  // inside a piece it stays
  };
  // Some literals above are split after an escape because a hex escape swallows every hex digit
  // that follows it: \x83 directly followed by the letter a would be read as one longer escape.
  for (const auto& [in, want] : unicode) EXPECT_EQ(splitCSV(in), want) << in;
}

// The two switches start from opposite defaults. The cache stays on because its blank value counts
// as unset, while Redis, off by default, is turned on only if the blanks around "yes" are trimmed.
TEST(ConfigTest, UnicodeBlankSettingsBehaveAsUnset) {
  Config c = load({{"ENABLE_CACHE", "\xC2\xA0"},
                   {"ENABLE_REDIS", "\xE2\x80\x83yes\xE3\x80\x80"},
                   {"SMTP_TO", "\xE2\x80\x83"},
                   {"TRUSTED_PROXIES_CIDR", "10.0.0.0/8,\xC2\xA0"}});
  EXPECT_TRUE(c.CacheEnabled);
  EXPECT_TRUE(c.EnableRedis);
  EXPECT_TRUE(c.SMTPTo.empty());
  EXPECT_EQ(c.TrustedProxiesCIDR, (std::vector<std::string>{"10.0.0.0/8"}));
}

// Text settings such as the listen address and the key mode pass through untouched, blanks and
// capitals included. Numbers are scaled by the unit in the variable's name, so 250 becomes 250 ms
// and 2 becomes 2 s.
TEST(ConfigTest, VariablesTakeTheirUnitsAndRules) {
  Config c = load({{"UPSTREAM_TIMEOUT_MS", "250"},
                   {"CACHE_TTL_SECONDS", "2"},
                   {"ALERT_COOLDOWN_MIN", "1"},
                   {"ALERT_CHECK_INTERVAL_MIN", "-3"},
                   {"ALERT_FAILURE_THRESHOLD", "0"},
                   {"RATE_LIMIT_RPM", "0"},
                   {"LISTEN_ADDR", "   "},
                   {"RATE_KEY_MODE", "Header"},
                   {"ENABLE_CACHE", "enabled"},
                   {"RATE_LIMIT_REDIS", " Yes "},
                   {"SMTP_TO", "a@x, b@y"},
                   {"TRUSTED_PROXIES_CIDR", " 10.0.0.0/8 , ,192.168.0.0/16,"}});
  EXPECT_EQ(c.RequestTimeout, 250ms);
  EXPECT_EQ(c.CacheTTL, 2s);
  EXPECT_EQ(c.AlertCooldown, 1min);
  // Loading does not correct a negative interval; fixAlertCheckInterval does that as a later step.
  EXPECT_EQ(c.AlertCheckInterval, -3min);
  EXPECT_DOUBLE_EQ(c.AlertFailureThreshold, 0.0);
  EXPECT_EQ(c.RateLimitRPM, 0);
  EXPECT_EQ(c.ListenAddr, "   ");
  EXPECT_EQ(c.RateKeyMode, "Header");
  EXPECT_FALSE(c.CacheEnabled);
  EXPECT_TRUE(c.RateLimitRedis);
  EXPECT_EQ(c.SMTPTo, (std::vector<std::string>{"a@x", "b@y"}));
  EXPECT_EQ(c.TrustedProxiesCIDR, (std::vector<std::string>{"10.0.0.0/8", "192.168.0.0/16"}));
  // Absurd durations saturate instead of overflowing.
  EXPECT_EQ(load({{"ALERT_COOLDOWN_MIN", "9223372036854775807"}}).AlertCooldown, Duration::max());
}

TEST(ConfigTest, StatsMaxRecordsIsCappedAndFallsBack) {
  struct Case {
    std::optional<std::string> raw;
    std::int64_t want;
  };
  const Case cases[] = {
      // Unset, empty, below 1 or unreadable: no cap (0), the whole window is read.
      {std::nullopt, 0}, {"", 0},          {"2000", 2000},       {"1", 1},          {"0", 0},
      // Not a whole number: the default (a prefix read would take 100000).
      {"-5", 0},         {"abc", 0},       {"100000rows", 0},  {"1000000", 1000000}, {"1000001", 1000000},
      {"9223372036854775807", 1000000},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> extra;
    if (c.raw) extra["STATS_MAX_RECORDS"] = *c.raw;
    EXPECT_EQ(load(extra).StatsMaxRecords, c.want) << "raw=" << c.raw.value_or("<unset>");
  }
}

// The settings added to the original table take whole numbers only: a prefix read would take
// SPOOL_MAX_BYTES=1e9 as one byte and refuse every report.
TEST(ConfigTest, WholeNumberRuleOfTheAddedSettings) {
  struct Case {
    std::string raw;
    std::optional<std::int64_t> whole;  // wholeInteger
  };
  const Case cases[] = {
      {"1000000000", 1000000000}, {"+42", 42}, {"-7", -7}, {"0", 0}, {"007", 7},
      {"9223372036854775807", INT64_MAX}, {"-9223372036854775808", INT64_MIN},
      {"1e9", std::nullopt}, {"12abc", std::nullopt}, {" 5", std::nullopt}, {"5 ", std::nullopt},
      {"", std::nullopt}, {"-", std::nullopt}, {"+", std::nullopt}, {"1.5", std::nullopt}, {"0x10", std::nullopt},
      {"9223372036854775808", std::nullopt}, {"\t5", std::nullopt}, {"5\n", std::nullopt},
  };
  constexpr std::int64_t kDefault = kDefaultSpoolMaxBytes;
  for (const Case& c : cases) {
    EXPECT_EQ(wholeInteger(c.raw), c.whole) << "raw=" << c.raw;
    // SPOOL_MAX_BYTES: a whole number of at least 1, else the default; "007" is a whole number.
    const std::int64_t want = c.whole && *c.whole >= 1 ? *c.whole : kDefault;
    EXPECT_EQ(load({{"SPOOL_MAX_BYTES", c.raw}}).SpoolMaxBytes, want) << "raw=" << c.raw;
  }
  // The same rule for every added integer setting, the original ones keep theirs.
  Config odd = load({{"STATS_SETTLE_HOURS", "12h"}, {"STATS_DAY_TTL_HOURS", "1e3"}, {"ALERT_APP_MIN_INSTALLS", " 9"},
                     {"STATS_MAX_RECORDS", "2e3"}, {"RATE_LIMIT_RPM", "120rpm"}});
  EXPECT_EQ(odd.StatsSettleHours, 6);
  EXPECT_EQ(odd.StatsDayTTLHours, 24);
  EXPECT_EQ(odd.AlertAppMinInstalls, 5);
  EXPECT_EQ(odd.StatsMaxRecords, 0);
  EXPECT_EQ(odd.RateLimitRPM, 120);
  EXPECT_EQ(envWholeInt(fakeEnv({{"N", "00"}}), "N", 60), 60) << "zero counts only as \"0\"";
  EXPECT_EQ(envWholeInt(fakeEnv({{"N", "0"}}), "N", 60), 0);
  EXPECT_EQ(envWholeInt(fakeEnv({}), "N", 60), 60);
}

TEST(ConfigTest, DayTallySettings) {
  Config defaults = load({});
  EXPECT_TRUE(defaults.StatsDayTallies);
  EXPECT_EQ(defaults.StatsSettleHours, 6);
  EXPECT_EQ(defaults.StatsDayTTLHours, 24);
  struct Case {
    std::optional<std::string> tallies, settle, ttl;
    bool wantTallies;
    std::int64_t wantSettle, wantTTL;
  };
  const Case cases[] = {
      {"true", "0", "1", true, 0, 1},         // every ended day closed; an hour in the cache
      {"on", "-3", "0", true, 0, 24},         // no settling before the end; the TTL's default
      {"no", "abc", "-5", false, 6, 24},      // switched off; unreadable and negative: the defaults
      {"false", "6", "24", false, 6, 24},
      {"1", "100000", "100000", true, 8784, 8784},  // at most a year of hours
  };
  for (const auto& c : cases) {
    Config got = load({{"STATS_DAY_TALLIES", *c.tallies}, {"STATS_SETTLE_HOURS", *c.settle}, {"STATS_DAY_TTL_HOURS", *c.ttl}});
    EXPECT_EQ(got.StatsDayTallies, c.wantTallies) << *c.tallies;
    EXPECT_EQ(got.StatsSettleHours, c.wantSettle) << *c.settle;
    EXPECT_EQ(got.StatsDayTTLHours, c.wantTTL) << *c.ttl;
  }
}

TEST(ConfigTest, AppAlertSettings) {
  Config defaults = load({});
  EXPECT_DOUBLE_EQ(defaults.AlertAppFailureThreshold, 0.0);
  EXPECT_EQ(defaults.AlertAppMinInstalls, 5);
  Config set = load({{"ALERT_APP_FAILURE_THRESHOLD", "62.5"}, {"ALERT_APP_MIN_INSTALLS", "12"}});
  EXPECT_DOUBLE_EQ(set.AlertAppFailureThreshold, 62.5);
  EXPECT_EQ(set.AlertAppMinInstalls, 12);
  // Zero is a legitimate minimum and is not replaced by the default of 5, unlike
  // STATS_MAX_RECORDS, where zero falls back. The unreadable threshold returns to its default of
  // 0.
  Config odd = load({{"ALERT_APP_FAILURE_THRESHOLD", "half"}, {"ALERT_APP_MIN_INSTALLS", "0"}});
  EXPECT_DOUBLE_EQ(odd.AlertAppFailureThreshold, 0.0);
  EXPECT_EQ(odd.AlertAppMinInstalls, 0);
}

// The call changes the Config in place and returns a warning only if it did so. Both 0 and -1
// become 15 minutes, while 5 minutes is left alone with no warning.
TEST(ConfigTest, NonPositiveCheckIntervalFallsBackWithWarning) {
  for (const char* raw : {"0", "-1"}) {
    Config c = load({{"ALERT_CHECK_INTERVAL_MIN", raw}});
    auto warning = fixAlertCheckInterval(c);
    ASSERT_TRUE(warning.has_value()) << raw;
    EXPECT_TRUE(warning->starts_with("WARN: ")) << *warning;
    EXPECT_EQ(c.AlertCheckInterval, 15min);
  }
  Config c = load({{"ALERT_CHECK_INTERVAL_MIN", "5"}});
  EXPECT_FALSE(fixAlertCheckInterval(c).has_value());
  EXPECT_EQ(c.AlertCheckInterval, 5min);
}

}  // namespace
}  // namespace quellhaven::config
