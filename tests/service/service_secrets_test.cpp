// The service binary never shows a secret: every failure path that logs (sign-in refused,
// store errors, Redis refusing or unparsable, mail sign-in refused) is driven with distinctive
// passwords and token, and neither its standard error nor any answer may carry them.
#include "support/service_process.hpp"

#include "support/fake_http_server.hpp"
#include "support/fake_smtp_server.hpp"
#include "support/redis_server.hpp"

#include <boost/beast/core/detail/base64.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>

namespace quellhaven {
namespace {

using namespace std::chrono_literals;
using testing::FakeAnswer;
using testing::FakeHttpServer;
using testing::RecordedRequest;
using testing::ServiceProcess;

// Each value is distinctive, so a match can't be chance and the failure message tells which one
// leaked.
const std::string kStorePassword = "pb-pw-Zq81-never-shown";
const std::string kToken = "tok-Xy77-never-shown";
const std::string kRedisPassword = "redis-pw-Kd42-never-shown";
const std::string kSmtpPassword = "smtp-pw-Mv19-never-shown";

std::string base64(const std::string& text) {
  std::string out(boost::beast::detail::base64::encoded_size(text.size()), '\0');
  // encoded_size gives the room needed and encode returns the characters written, so the string is
  // cut to that length.
  out.resize(boost::beast::detail::base64::encode(out.data(), text.data(), text.size()));
  return out;
}

// Every form in which a secret could leak.
std::vector<std::string> secretForms() {
  // The length 8 (NUL, six letters, NUL) is needed because a plain C string would end at the first
  // NUL. The result is what AUTH PLAIN sends: an empty authorisation identity, the user and the
  // password.
  return {kStorePassword, kToken, kRedisPassword, kSmtpPassword, base64(std::string("\0mailer\0", 8) + kSmtpPassword),
          base64(kStorePassword), base64(kToken)};
}

void expectNoSecret(const std::string& where, const std::string& text) {
  for (const auto& secret : secretForms()) {
    EXPECT_EQ(text.find(secret), std::string::npos) << "secret " << secret << " in " << where << ":\n" << text;
  }
}

// Includes the status line and header fields, since a secret could leak there as well as in the
// body.
std::string wholeAnswer(const testing::TimedAnswer& answer) {
  std::ostringstream out;
  out << answer.response.base() << answer.body;
  return out.str();
}

enum class StoreMood { refusesSignIn, failsRecords, refusesToken };

TEST(ServiceSecretsTest, NoSecretInTheLogOrAnyAnswer) {
  // Atomic because the test changes it while the store's handler may be reading it. Declared
  // before the store, so it outlives the handler that refers to it.
  std::atomic<StoreMood> mood{StoreMood::refusesSignIn};
  FakeHttpServer store;
  store.setHandler([&mood](const RecordedRequest& request) {
    const bool signIn = request.target.find("/auth-with-password") != std::string::npos;
    switch (mood.load()) {
      case StoreMood::refusesSignIn:
        return FakeAnswer::json(400, R"({"code":400,"message":"Failed to authenticate.","data":{}})");
      case StoreMood::failsRecords:
        // The one mood that hands out kToken; without it the service would never hold a token that
        // could leak.
        if (signIn) return FakeAnswer::json(200, R"({"token":")" + kToken + R"(","record":{"id":"svc"}})");
        return FakeAnswer::json(500, R"({"code":500,"message":"Something went wrong while processing your request."})");
      case StoreMood::refusesToken:
        // Refuses every request, sign-in included, so a service whose token is turned down can't
        // get a new one either.
        return FakeAnswer::json(403, R"({"code":403,"message":"The authorized record is not allowed to perform this action."})");
    }
    return FakeAnswer::close();
  });

  // Redis asks for another password than the one the service is given.
  std::optional<testing::RedisServer> redis;
  // Without redis-server the first URL below points at a free port instead, and the connection
  // still fails.
  if (testing::RedisServer::available()) redis.emplace("the-right-redis-pw");
  testing::FakeSmtpScript script;
  script.extensions = {"AUTH PLAIN", "8BITMIME"};
  script.reply = [](const std::string& line) -> std::optional<std::string> {
    // Refusing AUTH makes the service handle a mail error just after it has sent the password.
    if (line.starts_with("AUTH")) return "535 5.7.8 Authentication credentials invalid";
    return std::nullopt;
  };
  testing::FakeSmtpServer mail(script);

  const std::map<std::string, std::string> base = {
      {"PB_URL", store.baseURL()},
      {"PB_IDENTITY", "service@quellhaven.local"},
      {"PB_PASSWORD", kStorePassword},
      {"RATE_LIMIT_RPM", "0"},
      {"ENABLE_REDIS", "true"},
      {"ALERT_ENABLED", "true"},
      {"SMTP_HOST", "127.0.0.1"},
      {"SMTP_PORT", std::to_string(mail.port())},
      {"SMTP_USER", "mailer"},
      {"SMTP_PASSWORD", kSmtpPassword},
      {"SMTP_TO", "ops@example.test"},
  };
  // One well-formed URL with a wrong password, one with a port that is no number and one with an
  // unclosed IPv6 bracket. The last two fail in parsing, where an error message could easily quote
  // the whole URL.
  const std::string redisURLs[] = {
      "redis://:" + kRedisPassword + "@127.0.0.1:" + std::to_string(redis ? redis->port() : testing::freeLoopbackPort()),
      "redis://:" + kRedisPassword + "@127.0.0.1:notaport/zero",
      "redis://user:" + kRedisPassword + "@[::1/0",
  };
  std::string everyLog;
  for (const auto& redisURL : redisURLs) {
    SCOPED_TRACE(redisURL);
    auto env = base;
    env["REDIS_URL"] = redisURL;
    // Reset before the process starts, as the previous round ended with refusesToken.
    mood = StoreMood::refusesSignIn;
    ServiceProcess service(env);
    // The order matters: first no token at all, then one is obtained while records fail, and last
    // the held token is refused.
    for (StoreMood next : {StoreMood::refusesSignIn, StoreMood::failsRecords, StoreMood::refusesToken}) {
      mood = next;
      const struct {
        const char* method;
        const char* target;
        std::string body;
      } probes[] = {
          {"POST", "/telemetry", testing::reportJson("secret-1", "installing")},
          {"POST", "/telemetry", testing::reportJson("secret-1", "failed")},
          {"GET", "/api/dashboard", ""},
          {"GET", "/api/records?app=x", ""},
          {"GET", "/metrics", ""},
          {"GET", "/healthz", ""},
          {"POST", "/api/alerts/test", ""},
      };
      for (const auto& probe : probes) {
        auto answer = service.request(probe.method, probe.target, probe.body, 10s);
        // Status 0 stands for no answer at all, which would make the search for secrets below
        // meaningless.
        EXPECT_NE(answer.status, 0u) << probe.target << ": " << answer.error;
        // Only /healthz may pass, on the token held from before the store turned on it.
        if (std::string(probe.target) != "/healthz") {
          EXPECT_GE(answer.status, 400u) << probe.target << ": " << answer.body;
        }
        // Outside the status check, so the /healthz answers are searched too.
        expectNoSecret(std::string(probe.target) + " answer", wholeAnswer(answer));
      }
    }
    expectNoSecret("standard error", service.output());
    // Collected over all three URLs, because no single one produces both the invalid URL and the
    // failed connection warnings.
    everyLog += service.output();
  }
  // The paths above really were taken.
  for (const char* line : {"pocketbase write failed: ", "pocketbase auth failed: ", "dashboard fetch failed: ",
                           "records fetch failed: ", "WARN: invalid redis URL", "WARN: redis connection failed"}) {
    // Without this check the test would also pass if the failures were never logged.
    EXPECT_NE(everyLog.find(line), std::string::npos) << line << " missing from:\n" << everyLog;
  }
  // The password has to have reached the mail server; otherwise its absence from the log would
  // prove nothing.
  EXPECT_NE(mail.received().find(base64(std::string("\0mailer\0", 8) + kSmtpPassword)), std::string::npos)
      << "the mail sign-in was never tried";
}

}  // namespace
}  // namespace quellhaven
