// The store's set-up command (scripts/pocketbase-setup.py) against a real PocketBase: what it
// makes, that a second run changes nothing, that an operator's own collections survive it.
#include "support/pocketbase_server.hpp"

#include "store/record_ids.hpp"

#include <gtest/gtest.h>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <cstdlib>
#include <ctime>

namespace quellhaven::testing {
namespace {

namespace json = boost::json;
using verb = boost::beast::http::verb;
using namespace std::chrono_literals;

// `status` stays an optional so that a run without an exit status can't pass for a success: an
// empty optional compares unequal to 0 and to every other code.
struct SetupRun {
  std::optional<int> status;
  std::string output;
};

// Runs the script as a child process and waits for its end. Connection data and passwords go in
// through the environment, `flags` follow the script's path as its arguments. The defaults
// describe a plain run with the password the harness's service account uses; a test passes another
// `servicePassword` to ask for a change.
SetupRun runSetup(PocketBaseServer& pb, std::vector<std::string> flags = {},
                  std::string servicePassword = PocketBaseServer::kServicePassword) {
  std::vector<std::string> args{"python3", std::string(QH_SOURCE_DIR) + "/scripts/pocketbase-setup.py"};
  args.insert(args.end(), flags.begin(), flags.end());
  // `env` looks `python3` up in PATH, which is why PATH is handed on beside the script's own
  // variables.
  ChildProcess child("/usr/bin/env", args,
                     {{"PATH", std::getenv("PATH")},
                      {"PB_URL", pb.directURL()},
                      {"PB_SUPERUSER_EMAIL", PocketBaseServer::kSuperuserEmail},
                      {"PB_SUPERUSER_PASSWORD", PocketBaseServer::kSuperuserPassword},
                      {"PB_IDENTITY", PocketBaseServer::kServiceIdentity},
                      {"PB_PASSWORD", servicePassword}});
  // The exit is awaited before the output is read, so the text handed back for failure messages
  // isn't cut off while the script is still writing.
  auto status = child.waitExit(60s);
  return {status, child.output()};
}

// What of the server the command may touch: the collections (with their own `updated`) and
// the settings it sets.
std::string serverState(PocketBaseServer& pb) {
  // Sorted by name, the list comes in the same order each time, so two snapshots can be compared
  // as plain strings.
  auto collections = pb.admin(verb::get, "/api/collections?perPage=200&sort=name");
  auto settings = pb.admin(verb::get, "/api/settings");
  // `at` throws on a missing key, so an error answer ends the test instead of making two equally
  // empty snapshots.
  return json::serialize(collections.json.at("items")) + json::serialize(settings.json.at("batch")) +
         json::serialize(settings.json.at("rateLimits"));
}

TEST(StoreSetupTest, SecondRunChangesNothingAndOtherCollectionsStay) {
  // A server of its own, not the shared one: the test adds a collection and changes the batch and
  // rate limit settings.
  PocketBaseServer pb;
  // An operator's collection the import must leave alone (PocketBase's own "users" too).
  auto made = pb.admin(verb::post, "/api/collections",
                       R"({"name":"operator_notes","type":"base","fields":[{"name":"text","type":"text"}]})");
  ASSERT_EQ(made.status, 200u) << made.body;

  auto first = runSetup(pb, {"--batch", "--exempt-address", "127.0.0.1"});
  ASSERT_EQ(first.status, 0) << first.output;
  // Taken after the first run, which may change the server; only the second must leave it as it
  // is.
  const std::string before = serverState(pb);
  auto second = runSetup(pb, {"--batch", "--exempt-address", "127.0.0.1"});
  ASSERT_EQ(second.status, 0) << second.output;
  EXPECT_EQ(serverState(pb), before) << second.output;
  EXPECT_EQ(second.output.find("imported"), std::string::npos) << second.output;
  EXPECT_EQ(second.output.find("created"), std::string::npos) << second.output;

  for (const char* name : {"operator_notes", "users", PocketBaseServer::kCollection, PocketBaseServer::kAuthCollection}) {
    EXPECT_EQ(pb.admin(verb::get, std::string("/api/collections/") + name).status, 200u) << name;
  }
  auto settings = pb.admin(verb::get, "/api/settings");
  EXPECT_TRUE(settings.json.at("batch").at("enabled").as_bool());
  // Comparing the whole array also shows that the second run, given the same address, did not
  // append it again.
  EXPECT_EQ(json::serialize(settings.json.at("rateLimits").at("excludedIPs")), R"(["127.0.0.1"])");
}

TEST(StoreSetupTest, KeepsAWorkingAccountAndMendsAChangedPassword) {
  PocketBaseServer pb;
  // The token has to be fetched before the set-up runs, since the test asks whether a token from
  // before the run still works after it.
  const std::string token = pb.serviceToken();
  // A run with the password the account already has must not end the tokens it holds.
  ASSERT_EQ(runSetup(pb).status, 0);
  // PocketBase ends an account's tokens when its password is set, so a refresh with the old token
  // succeeds only if the run left the password alone.
  auto refreshed = exchange(pb.directEndpoint(), verb::post,
                            std::string("/api/collections/") + PocketBaseServer::kAuthCollection + "/auth-refresh", {},
                            token, 5s);
  EXPECT_EQ(refreshed->status, 200u) << refreshed->body;

  // Now the password differs from the account's, so the run has to set it; signing in with the new
  // one proves that it did.
  auto changed = runSetup(pb, {}, "another-password");
  ASSERT_EQ(changed.status, 0) << changed.output;
  auto signedIn = exchange(pb.directEndpoint(), verb::post,
                           std::string("/api/collections/") + PocketBaseServer::kAuthCollection + "/auth-with-password",
                           R"({"identity":")" + std::string(PocketBaseServer::kServiceIdentity) +
                               R"(","password":"another-password"})");
  EXPECT_EQ(signedIn->status, 200u) << signedIn->body;
}

TEST(StoreSetupTest, RefusesAWrongSuperuserPassword) {
  PocketBaseServer& pb = PocketBaseServer::shared();
  // Started directly because `runSetup` always passes the right superuser password.
  ChildProcess child("/usr/bin/env", {"python3", std::string(QH_SOURCE_DIR) + "/scripts/pocketbase-setup.py"},
                     {{"PATH", std::getenv("PATH")},
                      {"PB_URL", pb.directURL()},
                      {"PB_SUPERUSER_EMAIL", PocketBaseServer::kSuperuserEmail},
                      {"PB_SUPERUSER_PASSWORD", "not-the-password"},
                      {"PB_IDENTITY", PocketBaseServer::kServiceIdentity},
                      {"PB_PASSWORD", PocketBaseServer::kServicePassword}});
  // Exactly 1 is expected, so a run that hangs past the limit fails here as well as one that
  // succeeds.
  EXPECT_EQ(child.waitExit(60s), 1);
  EXPECT_NE(child.output().find("cannot sign in"), std::string::npos) << child.output();
  EXPECT_EQ(child.output().find("not-the-password"), std::string::npos) << "the password must never be printed";
}

// The harness's seeding writes records under the ids the service derives, with the given
// `created`, and the proxy counts what list reads return.
TEST(StoreSetupTest, SeedKeepsCreatedAndDerivedIds) {
  PocketBaseServer& pb = PocketBaseServer::shared();
  // The shared server may still hold records of other tests, which would upset the exact counts
  // below.
  pb.clearRecords();
  const auto end = std::chrono::system_clock::now() - 48h;
  pb.seed(30, 3600s, end, "seeded-");
  EXPECT_EQ(pb.countRecords(), 30);
  auto records = pb.listRecords();
  ASSERT_EQ(records.size(), 30u);
  EXPECT_EQ(records[0].at("random_id").as_string(), "seeded-00000000");
  EXPECT_EQ(records[0].at("id").as_string(), store::recordIdFor("seeded-00000000"));
  EXPECT_EQ(records[29].at("id").as_string(), store::recordIdFor("seeded-00000029"));
  // Index 0 is the newest record and 29 the oldest. The timestamps have a fixed width with the
  // year first, so comparing them as strings compares them as times.
  EXPECT_GT(std::string(records[0].at("created").as_string()), std::string(records[29].at("created").as_string()));
  // The newest is two days old: `created` is the seeded one, not the time of the write.
  const std::time_t endSeconds = std::chrono::system_clock::to_time_t(end);
  std::tm utc{};
  // `created` is in UTC, so the day must be too; local time could name the neighbouring day. An
  // end of 2027-01-03 21:40 UTC gives "2027-01-03", the first ten characters of the stored value.
  gmtime_r(&endSeconds, &utc);
  char day[16];
  std::strftime(day, sizeof day, "%Y-%m-%d", &utc);
  EXPECT_TRUE(std::string(records[0].at("created").as_string()).starts_with(day)) << records[0].at("created");
  pb.importRecords(json::array{json::object{{"random_id", "given"},
                                            {"type", "vm"},
                                            {"nsapp", "gitea"},
                                            {"status", "failed"},
                                            {"created", "2026-12-24 08:00:00.000Z"}}});
  auto given = pb.listRecords("random_id='given'");
  ASSERT_EQ(given.size(), 1u);
  EXPECT_EQ(given[0].at("created").as_string(), "2026-12-24 08:00:00.000Z");

  // Counting starts afresh here, so that earlier requests can't add to the numbers. The read then
  // goes to `endpoint()` rather than `directEndpoint()`, which takes it through the proxy. With 30
  // seeded records and one imported, a page of 7 is full, hence 7 items from one GET.
  pb.proxy().resetCounts();
  auto through = exchange(pb.endpoint(), verb::get,
                          std::string("/api/collections/") + PocketBaseServer::kCollection + "/records?perPage=7", {},
                          pb.serviceToken());
  ASSERT_EQ(through->status, 200u) << through->body;
  EXPECT_EQ(pb.proxy().itemsListed(), 7);
  EXPECT_EQ(pb.proxy().count("GET /api/collections/"), 1u);
  pb.clearRecords();
  EXPECT_EQ(pb.countRecords(), 0);
}

}  // namespace
}  // namespace quellhaven::testing
