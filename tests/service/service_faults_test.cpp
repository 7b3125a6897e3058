// The service binary while its peers misbehave: a store that refuses, stalls, cuts answers
// short or answers nonsense, a Redis that goes away and comes back, a mail server that never
// speaks. Every endpoint owes its failure status within its own bound, and the process carries on.
#include "support/service_process.hpp"

#include "support/coro.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_smtp_server.hpp"
#include "support/pocketbase_server.hpp"
#include "support/redis_server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <optional>

namespace quellhaven {
namespace {

using namespace std::chrono_literals;
using testing::FakeAnswer;
using testing::FakeHttpServer;
using testing::RecordedRequest;
using testing::ServiceProcess;
using testing::TimedAnswer;

constexpr auto kUpstreamTimeout = 400ms;
// Room for a loaded machine or a sanitizer build between a bound and the answer.
constexpr auto kSlack = 1500ms;

bool isSignIn(const RecordedRequest& request) { return request.target.find("/auth-with-password") != std::string::npos; }

// What a well-behaved store would answer; used where a case wants a late but correct answer.
FakeAnswer goodAnswer(const RecordedRequest& request) {
  if (isSignIn(request)) return FakeAnswer::json(200, R"({"token":"tok-1","record":{}})");
  if (request.method == "GET") return FakeAnswer::json(200, R"({"page":1,"perPage":1,"totalItems":0,"totalPages":0,"items":[]})");
  return FakeAnswer::json(200, R"({"id":"r1"})");
}

enum class Misbehaviour { late, dropMidAnswer, status500, html, truncatedJson, unauthorized };

FakeAnswer misbehave(Misbehaviour kind, const RecordedRequest& request) {
  switch (kind) {
    case Misbehaviour::late: return goodAnswer(request).after(kUpstreamTimeout + 1500ms);
    case Misbehaviour::dropMidAnswer:
      return FakeAnswer::rawBytes(
                 "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 400\r\n\r\n{\"items\":[{\"id\":")
          .thenClose();
    case Misbehaviour::status500: return FakeAnswer::json(500, R"({"code":500,"message":"Something went wrong."})");
    case Misbehaviour::html: {
      FakeAnswer page;
      page.body = "<html><body><h1>502 Bad Gateway</h1></body></html>";
      page.headers.emplace_back("Content-Type", "text/html");
      return page;
    }
    case Misbehaviour::truncatedJson: return FakeAnswer::json(200, R"({"token":"tok-2","items":[{"id":"ab)");
    case Misbehaviour::unauthorized:
      return FakeAnswer::json(401, R"({"code":401,"message":"The request requires valid record authorization token."})");
  }
  return FakeAnswer::close();
}

std::map<std::string, std::string> serviceEnv(const std::string& storeURL) {
  return {{"PB_URL", storeURL},
          {"PB_IDENTITY", "service@quellhaven.local"},
          {"PB_PASSWORD", "faults-store-pw"},
          {"UPSTREAM_TIMEOUT_MS", std::to_string(kUpstreamTimeout.count())},
          {"RATE_LIMIT_RPM", "0"}};
}

struct Expected {
  unsigned installing, final, dashboard, records, metrics, healthz;
};

TEST(ServiceFaultsTest, StoreMisbehaviourGivesEachEndpointItsFailureStatusInTime) {
  struct Case {
    const char* name;
    std::optional<Misbehaviour> kind;  // none: no store listening at all
    bool signInToo;  // the sign-in misbehaves as well, not only the record calls
    Expected expected;
  };
  const Case cases[] = {
      {"connection refused", std::nullopt, true, {502, 502, 500, 500, 500, 503}},
      {"sign-in answers late", Misbehaviour::late, true, {502, 502, 500, 500, 500, 503}},
      {"sign-in cut mid-answer", Misbehaviour::dropMidAnswer, true, {502, 502, 500, 500, 500, 503}},
      {"sign-in answers 500", Misbehaviour::status500, true, {502, 502, 500, 500, 500, 503}},
      {"sign-in answers HTML", Misbehaviour::html, true, {502, 502, 500, 500, 500, 503}},
      {"sign-in answers truncated JSON", Misbehaviour::truncatedJson, true, {502, 502, 500, 500, 500, 503}},
      // The store's health request misbehaves with the record calls: /healthz, which asks it
      // along with the held token, is degraded whenever its answer is not a 2xx in time.
      {"records answer late", Misbehaviour::late, false, {502, 502, 500, 500, 500, 503}},
      {"records cut mid-answer", Misbehaviour::dropMidAnswer, false, {502, 502, 500, 500, 500, 503}},
      {"records answer 500", Misbehaviour::status500, false, {502, 502, 500, 500, 500, 503}},
      // A create and an update are judged by their status alone, so a 2xx with any body
      // stores the report; the reads have to read their answers and fail. The health request
      // is judged by its status too.
      {"records answer HTML", Misbehaviour::html, false, {202, 202, 500, 500, 500, 200}},
      {"records answer truncated JSON", Misbehaviour::truncatedJson, false, {202, 202, 500, 500, 500, 200}},
      {"every token refused", Misbehaviour::unauthorized, false, {502, 502, 500, 500, 500, 503}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer store;
    store.setHandler([&c](const RecordedRequest& request) {
      if (!c.signInToo && isSignIn(request)) return goodAnswer(request);
      return misbehave(*c.kind, request);
    });
    std::string storeURL =
        c.kind ? store.baseURL() : "http://127.0.0.1:" + std::to_string(testing::freeLoopbackPort());
    ServiceProcess service(serviceEnv(storeURL));

    const struct {
      const char* method;
      const char* target;
      std::string body;
      unsigned status;
      const char* answer;
    } probes[] = {
        {"POST", "/telemetry", testing::reportJson("faults-1", "installing"), c.expected.installing,
         c.expected.installing == 202 ? "accepted" : "upstream error\n"},
        {"POST", "/telemetry", testing::reportJson("faults-1", "failed"), c.expected.final,
         c.expected.final == 202 ? "accepted" : "upstream error\n"},
        {"GET", "/api/dashboard?days=3", "", c.expected.dashboard, "failed to fetch data\n"},
        {"GET", "/api/records", "", c.expected.records, "failed to fetch records\n"},
        {"GET", "/metrics", "", c.expected.metrics, "failed to fetch metrics\n"},
        {"GET", "/healthz", "", c.expected.healthz, nullptr},
    };
    for (const auto& probe : probes) {
      TimedAnswer answer = service.request(probe.method, probe.target, probe.body);
      EXPECT_EQ(answer.status, probe.status) << probe.target << ": " << answer.error << answer.body;
      if (probe.answer) {
        EXPECT_EQ(answer.body, probe.answer) << probe.target;
      }
      EXPECT_LT(answer.elapsed, kUpstreamTimeout + kSlack) << probe.target;
    }
    if (c.expected.installing != 202 || c.expected.final != 202) {
      EXPECT_NE(service.output().find("pocketbase write failed: "), std::string::npos) << service.output();
    }
    if (c.kind == Misbehaviour::unauthorized) {
      // A refused token is dropped: the first sign-in, then one more for each of the five
      // refused calls, which each go once more and no further.
      auto requests = store.requests();
      EXPECT_EQ(std::count_if(requests.begin(), requests.end(), isSignIn), 6);
    }
    EXPECT_TRUE(service.answersHealthz()) << service.output();
  }
}

// With no client time-out of their own (UPSTREAM_TIMEOUT_MS=0), each read endpoint gives up on a
// silent store at its own deadline; an ingest write gives up at UPSTREAM_TIMEOUT_MS.
TEST(ServiceFaultsTest, SilentStoreIsAbandonedAtEachEndpointsDeadline) {
  FakeHttpServer store;
  store.setDefault(FakeAnswer::hang());
  auto env = serviceEnv(store.baseURL());
  env["UPSTREAM_TIMEOUT_MS"] = "0";
  ServiceProcess unbounded(env);
  env["UPSTREAM_TIMEOUT_MS"] = "1500";
  ServiceProcess bounded(env);

  const struct {
    const ServiceProcess* service;
    const char* method;
    const char* target;
    std::string body;
    unsigned status;
    std::chrono::milliseconds bound;
  } probes[] = {
      {&unbounded, "GET", "/healthz", "", 503, 2s},
      {&unbounded, "GET", "/metrics", "", 500, 5s},
      {&unbounded, "GET", "/api/dashboard", "", 500, 10s},
      {&unbounded, "GET", "/api/records?page=2", "", 500, 10s},
      {&bounded, "POST", "/telemetry", testing::reportJson("silent-1", "installing"), 502, 1500ms},
      {&bounded, "POST", "/telemetry", testing::reportJson("silent-1", "sucess"), 502, 1500ms},
  };
  std::vector<std::future<TimedAnswer>> answers;
  for (const auto& probe : probes) {
    answers.push_back(std::async(std::launch::async, [&probe] {
      return probe.service->request(probe.method, probe.target, probe.body, 20s);
    }));
  }
  for (std::size_t i = 0; i < answers.size(); ++i) {
    SCOPED_TRACE(probes[i].target);
    TimedAnswer answer = answers[i].get();
    EXPECT_EQ(answer.status, probes[i].status) << answer.error << answer.body;
    EXPECT_GE(answer.elapsed, probes[i].bound - 100ms);
    EXPECT_LT(answer.elapsed, probes[i].bound + kSlack);
  }
  EXPECT_TRUE(unbounded.answersHealthz()) << unbounded.output();
  EXPECT_TRUE(bounded.answersHealthz()) << bounded.output();
}

TEST(ServiceFaultsTest, CacheWorksAgainOnceRedisIsBack) {
  if (!testing::RedisServer::available()) GTEST_SKIP() << "redis-server is not installed";
  testing::PocketBaseServer& pb = testing::PocketBaseServer::shared();
  // Records in the window: PocketBase slows down a guest's repeated lists that come back empty.
  pb.clearRecords();
  pb.seed(20, 3600s);

  std::optional<testing::RedisServer> redis;
  redis.emplace("faults-redis-pw");
  const unsigned short redisPort = redis->port();
  auto env = serviceEnv(pb.baseURL());
  env["PB_PASSWORD"] = testing::PocketBaseServer::kServicePassword;
  // The store is well here; its sign-in hashes a password, slow on a loaded machine.
  env["UPSTREAM_TIMEOUT_MS"] = "4000";
  env["ENABLE_REDIS"] = "true";
  env["REDIS_URL"] = redis->url();
  ServiceProcess service(env);
  ASSERT_NE(service.output().find("INFO: connected to Redis for caching"), std::string::npos) << service.output();

  auto cacheHeaders = [&] {
    std::string seen;
    for (int i = 0; i < 2; ++i) {
      TimedAnswer answer = service.request("GET", "/api/dashboard?days=2");
      EXPECT_EQ(answer.status, 200u) << answer.error << answer.body;
      EXPECT_LT(answer.elapsed, 2s);
      seen += std::string(answer.response["X-Cache"]) + " ";
    }
    return seen;
  };
  EXPECT_EQ(cacheHeaders(), "MISS HIT ");
  redis->stop();
  redis.reset();
  EXPECT_EQ(cacheHeaders(), "MISS MISS ");
  redis.emplace("faults-redis-pw", redisPort);
  EXPECT_EQ(cacheHeaders(), "MISS HIT ");
  EXPECT_TRUE(service.answersHealthz());
}

// A mail server that takes the connection and never says a word holds the test mail only for
// the bounded conversation; other requests are served meanwhile.
TEST(ServiceFaultsTest, SilentMailServerFailsTheTestMailWithinItsBound) {
  testing::FakeSmtpScript script;
  script.silent = true;
  testing::FakeSmtpServer mail(script);
  auto env = serviceEnv("http://127.0.0.1:" + std::to_string(testing::freeLoopbackPort()));
  env["ALERT_ENABLED"] = "true";
  env["SMTP_HOST"] = "127.0.0.1";
  env["SMTP_PORT"] = std::to_string(mail.port());
  env["SMTP_TO"] = "ops@example.test";
  ServiceProcess service(env);

  auto pending = std::async(std::launch::async, [&] { return service.request("POST", "/api/alerts/test", "", 40s); });
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(mail.connections(), 1u);
  TimedAnswer health = service.request("GET", "/healthz");
  EXPECT_EQ(health.status, 503u) << health.error;
  EXPECT_LT(health.elapsed, 2s + kSlack);

  TimedAnswer answer = pending.get();
  EXPECT_EQ(answer.status, 500u) << answer.error << answer.body;
  EXPECT_FALSE(answer.body.empty());
  EXPECT_GE(answer.elapsed, 29s);
  EXPECT_LT(answer.elapsed, 30s + kSlack);
  EXPECT_TRUE(service.answersHealthz()) << service.output();
}

}  // namespace
}  // namespace quellhaven
