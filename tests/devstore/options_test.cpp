// The devstore executable's flags and variables.
#include "options.hpp"

#include <gtest/gtest.h>

#include <map>

namespace quellhaven::devstore {
namespace {

// The map moves into the returned function, which therefore owns its variables. An absent name
// gives nullopt, which is not the same as a variable set to an empty text.
config::EnvLookup envOf(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(OptionsTest, FlagsOverrideVariablesOverrideDefaults) {
  auto line = parseCommandLine({"--listen", "127.0.0.1:0", "--db=data/x.db", "--token-ttl", "2h", "--drop-connections",
                                "--fail-status=502", "--batch", "--list-throttle=1"},
                               envOf({{"DEVSTORE_LISTEN", "127.0.0.1:9"}, {"DEVSTORE_PASSWORD", "pw"},
                                      {"DEVSTORE_IDENTITY", "me"}, {"DEVSTORE_DELAY_MS", "25"},
                                      {"DEVSTORE_RATE_LIMITS", "true"}}));
  ASSERT_TRUE(line.has_value()) << line.error().message;
  const DevStoreOptions& o = line->options;
  EXPECT_EQ(o.listen, "127.0.0.1:0");
  EXPECT_EQ(o.database, "data/x.db");
  EXPECT_EQ(o.password, "pw");
  EXPECT_EQ(o.identity, "me");
  EXPECT_EQ(o.tokenTtl, std::chrono::hours(2));
  EXPECT_EQ(o.faults.delayMs, 25);
  EXPECT_EQ(o.faults.failStatus, 502);
  EXPECT_TRUE(o.faults.dropConnections);
  // Three ways to turn a switch on: the bare flag for batch, the variable's "true" for rateLimits,
  // and "=1" for listThrottle.
  EXPECT_TRUE(o.batch && o.rateLimits && o.listThrottle);
  EXPECT_EQ(o.authCollection, "_dev_telemetry_service");
  EXPECT_EQ(o.collection, "_dev_telemetry_data");
  EXPECT_FALSE(line->help);

  auto defaults = parseCommandLine({}, envOf({}));
  ASSERT_TRUE(defaults.has_value());
  EXPECT_EQ(defaults->options.listen, "127.0.0.1:8090");
  EXPECT_EQ(defaults->options.database, ":memory:");
  // Unset rather than zero, so that "not given" can be told from a duration; a zero duration is
  // itself refused.
  EXPECT_FALSE(defaults->options.tokenTtl) << "the auth collection's own lifetime";
  EXPECT_TRUE(defaults->options.superuserPassword.empty()) << "no superuser unless asked for";
  EXPECT_FALSE(defaults->options.batch || defaults->options.rateLimits || defaults->options.listThrottle)
      << "off unless asked for, as in PocketBase";
  // A missing password is no parse error: parsing succeeds and leaves it empty, and the refusal
  // comes when the executable starts.
  EXPECT_TRUE(defaults->options.password.empty());
}

TEST(OptionsTest, RefusesBadFlags) {
  // One mistake per row, such as an unknown flag, a word that is no flag, a flag without its
  // value, an unknown unit, a fail status that is no failure, or a switch with a word that is
  // neither true nor false.
  const std::vector<std::vector<std::string>> bad = {
      {"--nope"},           {"stray"},                {"--listen"},           {"--token-ttl", "0"},
      {"--token-ttl=5x"},   {"--fail-status", "200"}, {"--delay-ms", "-1"},   {"--threads", "0"},
      {"--drop-connections=maybe"}, {"--batch=maybe"},
  };
  for (const auto& args : bad) EXPECT_FALSE(parseCommandLine(args, envOf({})).has_value()) << args[0];
  // Variables are checked like flags: a bad one fails the parse instead of falling back to the
  // default.
  EXPECT_FALSE(parseCommandLine({}, envOf({{"DEVSTORE_FAIL_STATUS", "abc"}})).has_value());
}

TEST(OptionsTest, Durations) {
  // The unit multiplies the number into seconds: 7d is 7 * 86400 = 604800. A bare number, as in
  // "90", already counts seconds.
  EXPECT_EQ(parseDuration("7d"), std::chrono::seconds(7 * 86400));
  EXPECT_EQ(parseDuration("90"), std::chrono::seconds(90));
  EXPECT_EQ(parseDuration("15m"), std::chrono::seconds(900));
  EXPECT_EQ(parseDuration("1s"), std::chrono::seconds(1));
  // Refused are a missing number, a unit alone, negative and zero durations, fractions, and a unit
  // outside the known ones.
  for (const char* bad : {"", "d", "-1d", "0", "1.5h", "1w"}) EXPECT_FALSE(parseDuration(bad).has_value()) << bad;
}

}  // namespace
}  // namespace quellhaven::devstore
