// What the store answers as PocketBase does, by caller: guests (no token, or one it no longer
// honours), the service account, and a superuser; record ids chosen by the client; page sizes.
// The expected answers come from PocketBase's own routes (apis/record_crud.go).
#include "devstore.hpp"
#include "devstore/store_client.hpp"
#include "support/coro.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <memory>
#include <string>

namespace quellhaven::devstore {
namespace {

using testing::exchange;
using testing::Reply;
using verb = boost::beast::http::verb;
namespace json = boost::json;

const std::string kRecords = "/api/collections/_dev_telemetry_data/records";
const std::string kReport = R"({"random_id":"r","type":"lxc","nsapp":"app","status":"installing"})";

// The "exp" claim of a JWT.
std::int64_t expiryOf(const std::string& token) {
  std::size_t first = token.find('.'), second = token.find('.', first + 1);
  std::string payload = token.substr(first + 1, second - first - 1);
  for (char& c : payload) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (payload.size() % 4 != 0) payload += '=';
  std::string decoded(payload.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                          reinterpret_cast<const unsigned char*>(payload.data()), static_cast<int>(payload.size()));
  decoded.resize(static_cast<std::size_t>(std::max(n, 0)));
  while (!decoded.empty() && decoded.back() == '\0') decoded.pop_back();
  return json::parse(decoded).at("exp").to_number<std::int64_t>();
}

std::int64_t nowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

class PocketBaseAnswersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DevStoreOptions options;
    options.listen = "127.0.0.1:0";
    options.identity = "svc@example.com";
    options.password = "service-pw";
    options.superuserIdentity = "root@example.com";
    options.superuserPassword = "root-pw";
    store_ = std::make_unique<DevStore>(options, log_.logger());
    auto bound = store_->start();
    ASSERT_TRUE(bound) << bound.error().message;
    endpoint_ = *bound;
  }

  Reply call(verb method, const std::string& target, const std::string& body = {}, const std::string& token = {}) {
    auto reply = exchange(endpoint_, method, target, body, token.empty() ? std::string() : "Bearer " + token);
    EXPECT_TRUE(reply) << target;
    return reply ? *reply : Reply{};
  }

  std::string signIn(const std::string& collection, const std::string& identity, const std::string& password) {
    Reply reply = call(verb::post, "/api/collections/" + collection + "/auth-with-password",
                       R"({"identity":")" + identity + R"(","password":")" + password + "\"}");
    EXPECT_EQ(reply.status, 200u) << reply.body;
    return reply.status == 200 ? std::string(reply.json.at("token").as_string()) : std::string();
  }

  quellhaven::testing::CapturingLog log_;
  std::unique_ptr<DevStore> store_;
  boost::asio::ip::tcp::endpoint endpoint_;
};

TEST_F(PocketBaseAnswersTest, EachCallerGetsWhatTheCollectionRulesGiveIt) {
  const std::string service = signIn("_dev_telemetry_service", "svc@example.com", "service-pw");
  const std::string superuser = signIn("_superusers", "root@example.com", "root-pw");
  Reply made = call(verb::post, kRecords, kReport, service);
  ASSERT_EQ(made.status, 200u) << made.body;
  const std::string id(made.json.at("id").as_string());

  // Record routes never answer 401: a token the store does not honour makes a guest. The
  // collection's rules admit the service account; "delete" has none, so superusers only.
  const std::string superusersOnly = R"({"data":{},"message":"Only superusers can perform this action.","status":403})";
  struct Case {
    std::string caller;
    std::string token;
    unsigned list, view, create, update, remove;
    std::size_t listed;
  } cases[] = {
      {"no token", "", 200, 404, 400, 404, 403, 0},
      {"a forged token", "abc.def.ghi", 200, 404, 400, 404, 403, 0},
      {"an altered token", service + "x", 200, 404, 400, 404, 403, 0},
      {"the service", service, 200, 200, 200, 200, 403, 1},
      {"a superuser", superuser, 200, 200, 200, 200, 204, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.caller);
    Reply list = call(verb::get, kRecords + "?perPage=1", {}, c.token);
    EXPECT_EQ(list.status, c.list);
    if (list.status == 200) {
      EXPECT_EQ(list.json.at("items").as_array().size(), c.listed);
    }
    EXPECT_EQ(call(verb::get, kRecords + "/" + id, {}, c.token).status, c.view);
    Reply created = call(verb::post, kRecords, kReport, c.token);
    EXPECT_EQ(created.status, c.create) << created.body;
    if (c.create == 400) {
      EXPECT_EQ(created.json.at("message").as_string(), "Failed to create record.");
    }
    EXPECT_EQ(call(verb::patch, kRecords + "/" + id, R"({"status":"failed"})", c.token).status, c.update);
    // Delete what this caller made, or the shared record when it made nothing.
    const std::string target = created.status == 200 ? std::string(created.json.at("id").as_string()) : id;
    Reply removed = call(verb::delete_, kRecords + "/" + target, {}, c.token);
    EXPECT_EQ(removed.status, c.remove);
    if (c.remove == 403) {
      EXPECT_EQ(removed.body, superusersOnly + "\n");
    }
  }
}

TEST_F(PocketBaseAnswersTest, AccountsSignInByEmailAndSuperuserTokensLiveADay) {
  const std::string service = signIn("_dev_telemetry_service", "svc@example.com", "service-pw");
  const std::string superuser = signIn("_superusers", "root@example.com", "root-pw");
  // The collection file's token duration (7 days) for the account, a day for superusers.
  EXPECT_NEAR(static_cast<double>(expiryOf(service) - nowUnix()), 7 * 86400.0, 5.0);
  EXPECT_NEAR(static_cast<double>(expiryOf(superuser) - nowUnix()), 86400.0, 5.0);
  struct Case {
    const char* collection;
    const char* identity;
    const char* password;
  } refused[] = {
      {"_dev_telemetry_service", "svc", "service-pw"},            // not the email
      {"_dev_telemetry_service", "root@example.com", "root-pw"},  // a superuser is not an account
      {"_superusers", "svc@example.com", "service-pw"},           // nor the other way round
  };
  for (const Case& c : refused) {
    Reply reply = call(verb::post, std::string("/api/collections/") + c.collection + "/auth-with-password",
                       std::string(R"({"identity":")") + c.identity + R"(","password":")" + c.password + "\"}");
    EXPECT_EQ(reply.status, 400u) << c.collection << " " << c.identity;
    EXPECT_EQ(reply.json.at("message").as_string(), "Failed to authenticate.");
  }
}

TEST_F(PocketBaseAnswersTest, ClientChosenIdsAndTheirDuplicates) {
  const std::string service = signIn("_dev_telemetry_service", "svc@example.com", "service-pw");
  json::object report = json::parse(kReport).as_object();
  report["id"] = "abcdefghij12345";
  Reply first = call(verb::post, kRecords, json::serialize(report), service);
  ASSERT_EQ(first.status, 200u) << first.body;
  EXPECT_EQ(first.json.at("id").as_string(), "abcdefghij12345");
  Reply again = call(verb::post, kRecords, json::serialize(report), service);
  EXPECT_EQ(again.status, 400u);
  EXPECT_EQ(again.json.at("message").as_string(), "Failed to create record.");
  EXPECT_EQ(again.json.at("data").at("id").at("code").as_string(), "validation_not_unique");
  report["id"] = "Abcdefghij12345";
  Reply upper = call(verb::post, kRecords, json::serialize(report), service);
  EXPECT_EQ(upper.json.at("data").at("id").at("code").as_string(), "validation_invalid_format");
}

TEST_F(PocketBaseAnswersTest, PageSizesDefaultTo30AndStopAt1000) {
  const std::string service = signIn("_dev_telemetry_service", "svc@example.com", "service-pw");
  struct Case {
    const char* query;
    std::int64_t perPage;
  } cases[] = {{"", 30}, {"?perPage=0", 30}, {"?perPage=-4", 30}, {"?perPage=1000", 1000}, {"?perPage=5000", 1000}};
  for (const Case& c : cases) {
    Reply reply = call(verb::get, kRecords + c.query, {}, service);
    EXPECT_EQ(reply.json.at("perPage").as_int64(), c.perPage) << c.query;
  }
}

}  // namespace
}  // namespace quellhaven::devstore
