// POST /telemetry end to end over real sockets: the handler served by the HTTP frame, writing
// through the store client into PocketBase (or a scripted store where a test needs to see the
// store's side of the connection).
#include "ingest/telemetry_handler.hpp"

#include "http/responses.hpp"
#include "support/fake_http_server.hpp"
#include "support/raw_client.hpp"
#include "support/in_process_service.hpp"
#include "support/pocketbase_server.hpp"
#include "support/test_server.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <regex>
#include <thread>

namespace quellhaven::ingest {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;
using testing::HeaderList;
using testing::RawResponse;

// A JSON value as text ("" when it is not a string).
std::string text(const boost::json::value& value) {
  // Boost.JSON's as_string() throws on other kinds, so the check turns a wrongly typed field into
  // an ordinary failed comparison instead of an exception that ends the test.
  return value.is_string() ? std::string(value.as_string()) : std::string();
}

// Nothing is escaped here, so a random_id with a quote or backslash would break the JSON. `extra`
// is pasted in right after the status and has to bring its own leading comma: `,"exit_code":1`
// gives `..."status":"failed","exit_code":1}`. A member repeated in `extra` appears twice in the
// body.
std::string reportBody(std::string_view randomID, std::string_view status, std::string_view extra = "") {
  return fmt::format(R"({{"random_id":"{}","type":"lxc","nsapp":"nginx","status":"{}"{}}})", randomID, status, extra);
}

// The service side: the service's assembly on its own loop, served over loopback.
class IngestTest : public ::testing::Test {
 protected:
  // The binary's one PocketBase, emptied; what a test changes of it is put back in TearDown.
  void startStore() {
    store_ = &testing::PocketBaseServer::shared();
    store_->clearRecords();
  }
  void TearDown() override {
    if (store_ == nullptr) return;
    store_->proxy().set({});
    store_->start();
  }

  // Starts the service on `storeURL` (PocketBase by default) with the default settings,
  // overridden by `env`.
  void startService(std::map<std::string, std::string> env = {}, std::string storeURL = {}) {
    if (storeURL.empty()) storeURL = store_->baseURL();
    env.emplace("PB_URL", storeURL);
    env.emplace("PB_IDENTITY", testing::PocketBaseServer::kServiceIdentity);
    env.emplace("PB_PASSWORD", testing::PocketBaseServer::kServicePassword);
    ASSERT_TRUE(service_.start(testing::configFrom(env)));
  }

  // Each request gets its own loop and may take up to 15 seconds. On failure the test is already
  // marked failed and the caller receives a default-constructed response, so its checks still run
  // against something.
  RawResponse send(const std::string& request) {
    asio::io_context io;
    // Two layers can fail: an empty outer result means the time ran out, an error in the inner one
    // means the exchange itself failed.
    auto result = testing::runFor(io, testing::exchange(service_.endpoint(), request), 15s);
    if (!result || !*result) {
      ADD_FAILURE() << "no answer: " << (result ? result->error().message : "time-out");
      return {};
    }
    return result->value();
  }

  RawResponse post(const std::string& body, const HeaderList& headers = {}) {
    return send(testing::requestText("POST", "/telemetry", headers, body));
  }

  // Every record in the store with this random_id, oldest first. Compared here rather than in
  // a filter, so no escaping stands between the id and the check.
  std::vector<json::object> records(const std::string& randomID) {
    std::vector<json::object> found;
    for (const auto& item : store_->listRecords({}, "created,id")) {
      if (item.at("random_id").as_string() == randomID) found.push_back(item.as_object());
    }
    return found;
  }

  testing::PocketBaseServer* store_ = nullptr;
  testing::InProcessService service_;
  testing::CapturingLog& log_ = service_.log();
};

// Bodies are compared exactly, including the final newline: refusals end in one, "accepted" does
// not. The three security headers are expected on refusals as well as on accepted reports. EXPECT
// rather than ASSERT lets one bad answer show all its differences.
void expectAnswer(const RawResponse& res, unsigned status, const std::string& body, const std::string& context = "") {
  EXPECT_EQ(res.result_int(), status) << context << " " << res.body();
  EXPECT_EQ(res.body(), body) << context;
  EXPECT_EQ(res[boost::beast::http::field::content_type], "text/plain; charset=utf-8") << context;
  EXPECT_EQ(res["X-Content-Type-Options"], "nosniff") << context;
  EXPECT_EQ(res["X-Frame-Options"], "DENY") << context;
  EXPECT_EQ(res["Referrer-Policy"], "no-referrer") << context;
}

// PocketBase decodes bodies strictly (invalid UTF-8 fails the request): texts cut inside a
// character, bytes that are no UTF-8 and lone surrogates reach it as valid text, and the
// report is stored.
TEST_F(IngestTest, TextsPocketBaseWouldRefuseAreStoredAsValidUtf8) {
  startStore();
  startService();
  std::string cutInside = "a";
  for (int i = 0; i < 40; ++i) cutInside += "\xC3\xA9";  // "é": the 64-byte cut falls inside one
  const struct {
    const char* name;
    std::string randomID;
    std::string extra;
  } cases[] = {
      {"a cut inside a character", cutInside, R"(,"os_version":"\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac")"},
      {"bytes that are no UTF-8", "bytes-1", ",\"method\":\"a\xFF\xFE\""},
      {"a lone surrogate", "surrogate-1", R"(,"method":"x\ud800y")"},
      {"a lone low surrogate at the end", "surrogate-2", R"(,"error":"x\udc00")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = post(reportBody(c.randomID, "installing", c.extra));
    ASSERT_EQ(res.result_int(), 202) << res.body() << " " << log_.text();
  }
  // Each stored once; the listing's JSON holds only valid text, or it would not have parsed.
  EXPECT_EQ(store_->listRecords().size(), std::size(cases));
  // The split character's remains are stored as U+FFFD after the 63 bytes kept whole.
  auto cut = records(cutInside.substr(0, 63) + "\xEF\xBF\xBD");
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(records("bytes-1").at(0).at("method").as_string(), "a\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST_F(IngestTest, InstallingCreatesAndTheFinalReportUpdatesStatusExitCodeAndError) {
  startStore();
  startService({{"ENABLE_REQUEST_LOGGING", "true"}});
  auto res = post(R"({"random_id":"inst-1","type":" lxc ","nsapp":"  Nginx  ","status":"installing\n","ct_type":1,)"
                  R"("disk_size":8,"core_count":2,"ram_size":2048,"os_type":"debian","os_version":"12",)"
                  R"("pve_version":"8.2.4","method":"default","error":"early","exit_code":0})");
  expectAnswer(res, 202, "accepted");
  // Reading back at once needs no waiting, because the answer follows the store write; a write
  // that fails is answered 502 instead.
  auto stored = records("inst-1");
  ASSERT_EQ(stored.size(), 1u);
  // Blanks around type and nsapp and the newline after status were sent on purpose: the stored
  // values are trimmed, while the capital N of Nginx is kept.
  EXPECT_EQ(text(stored[0].at("type")), "lxc");
  EXPECT_EQ(text(stored[0].at("nsapp")), "Nginx");
  EXPECT_EQ(text(stored[0].at("status")), "installing");
  EXPECT_EQ(stored[0].at("ct_type").to_number<int>(), 1);
  EXPECT_EQ(stored[0].at("ram_size").to_number<int>(), 2048);
  EXPECT_EQ(text(stored[0].at("pve_version")), "8.2.4");
  EXPECT_NE(log_.text().find("telemetry accepted nsapp=Nginx status=installing\n"), std::string::npos) << log_.text();

  // Final report: only status, exit code and the non-empty error change.
  expectAnswer(post(reportBody("inst-1", "failed", R"(,"nsapp":"other","disk_size":99,"error":"E: boom","exit_code":3)")),
               202, "accepted");
  stored = records("inst-1");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(text(stored[0].at("status")), "failed");
  EXPECT_EQ(stored[0].at("exit_code").to_number<int>(), 3);
  EXPECT_EQ(text(stored[0].at("error")), "E: boom");
  // The final report carried nsapp twice, "nginx" from reportBody and "other" from `extra`;
  // neither may replace the stored "Nginx". Likewise its disk_size of 99 leaves the 8 alone.
  EXPECT_EQ(text(stored[0].at("nsapp")), "Nginx");
  EXPECT_EQ(stored[0].at("disk_size").to_number<int>(), 8);

  // An empty error leaves the stored one; exit code 0 is written.
  expectAnswer(post(reportBody("inst-1", "sucess", R"(,"exit_code":0)")), 202, "accepted");
  stored = records("inst-1");
  ASSERT_EQ(stored.size(), 1u);
  // The spelling with one c is the value the service takes; RefusalsAndTheirAnswers shows the one
  // with two c answered 400.
  EXPECT_EQ(text(stored[0].at("status")), "sucess");
  EXPECT_EQ(stored[0].at("exit_code").to_number<int>(), 0);
  EXPECT_EQ(text(stored[0].at("error")), "E: boom");
}

TEST_F(IngestTest, RequestLogLineEscapesControlCharactersOfTheReport) {
  startStore();
  startService({{"ENABLE_REQUEST_LOGGING", "true"}});
  // Drops whatever start-up logged, so that the count of exactly one line below covers this
  // request alone.
  log_.clear();
  // ESC sequences and a CR LF that would start a forged line of its own.
  expectAnswer(post(R"({"random_id":"esc-1","type":"lxc","status":"installing",)"
                    R"("nsapp":"evil\u001b[2J\u001b]0;title\u0007\r\n2026/01/01 00:00:00 forged\u009b31m"})"),
               202, "accepted");
  std::string text = log_.text();
  // A line break copied from nsapp would make this 2.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
  EXPECT_EQ(text.find('\x07'), std::string::npos) << text;
  // U+009B is a single control character that terminals may take for ESC [, and in UTF-8 it is the
  // two bytes C2 9B, so a check for ESC alone would not find it.
  EXPECT_EQ(text.find("\xC2\x9B"), std::string::npos) << text;
  // Control characters appear as visible \x text, byte by byte (U+009B becomes \xc2\x9b), while CR
  // and LF each become one blank, hence the two blanks before the date.
  EXPECT_NE(text.find(R"( telemetry accepted nsapp=evil\x1b[2J\x1b]0;title\x07  2026/01/01 00:00:00 forged\xc2\x9b31m status=installing)"
                      "\n"),
            std::string::npos)
      << text;
}

TEST_F(IngestTest, RecordsByRandomID) {
  startStore();
  startService();
  // A final report without a record creates a full one.
  expectAnswer(post(reportBody("late-1", "failed", R"(,"disk_size":4,"os_type":"alpine","error":"x","exit_code":2)")),
               202, "accepted");
  auto stored = records("late-1");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(text(stored[0].at("status")), "failed");
  EXPECT_EQ(text(stored[0].at("os_type")), "alpine");
  EXPECT_EQ(stored[0].at("disk_size").to_number<int>(), 4);
  EXPECT_EQ(stored[0].at("exit_code").to_number<int>(), 2);

  // A repeated "installing" report is accepted and changes nothing: one record.
  expectAnswer(post(reportBody("twice", "installing")), 202, "accepted");
  expectAnswer(post(reportBody("twice", "installing", R"(,"disk_size":9)")), 202, "accepted");
  stored = records("twice");
  ASSERT_EQ(stored.size(), 1u);
  // The first report left disk_size out, which is stored as 0; a 9 would mean the second report
  // had overwritten the record.
  EXPECT_EQ(stored[0].at("disk_size").to_number<int>(), 0) << "the first report's values stay";

  // Blanks, "&", "+" and "#" travel inside the filter and still match.
  const std::string odd = "a b&c+d#e%20";
  expectAnswer(post(reportBody(odd, "installing")), 202, "accepted");
  expectAnswer(post(reportBody(odd, "failed", R"(,"exit_code":1)")), 202, "accepted");
  stored = records(odd);
  // Count and status are both needed: a final report whose lookup missed would be handled like
  // "late-1" above, as a report without a record, and not as an update of this one.
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(text(stored[0].at("status")), "failed");

  // A quote never goes into a filter: the record is named by the id derived from it, so its
  // final report needs no lookup.
  const std::string quoted = R"(it's)";
  expectAnswer(post(reportBody(quoted, "installing")), 202, "accepted");
  expectAnswer(post(reportBody(quoted, "failed")), 202, "accepted");
  stored = records(quoted);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(text(stored[0].at("status")), "failed");
}

TEST_F(IngestTest, RefusalsAndTheirAnswers) {
  startStore();
  // Limiting is off, so no row's answer depends on how many requests came before it.
  startService({{"RATE_LIMIT_RPM", "0"}});
  const std::string valid = reportBody("refusal-1", "installing");
  // The two 400 texts mark different stages. "invalid json" covers text that does not parse,
  // unknown members and members of the wrong type; "invalid payload" covers input that parses but
  // whose values are refused, which includes a bare null.
  const struct {
    const char* name;
    std::string request;
    unsigned status;
    std::string body;
  } cases[] = {
      {"GET", testing::requestText("GET", "/telemetry"), 405, "method not allowed\n"},
      {"lower-case post", testing::requestText("post", "/telemetry", {}, valid), 405, "method not allowed\n"},
      {"empty body", testing::requestText("POST", "/telemetry"), 400, "invalid json\n"},
      {"not JSON", testing::requestText("POST", "/telemetry", {}, "hello"), 400, "invalid json\n"},
      {"extra member", testing::requestText("POST", "/telemetry", {}, reportBody("r", "installing", R"(,"hostname":"h")")),
       400, "invalid json\n"},
      {"ct_type as a string", testing::requestText("POST", "/telemetry", {}, reportBody("r", "installing", R"(,"ct_type":"1")")),
       400, "invalid json\n"},
      {"null", testing::requestText("POST", "/telemetry", {}, "null"), 400, "invalid payload\n"},
      {"success with two c", testing::requestText("POST", "/telemetry", {}, reportBody("r", "success")), 400,
       "invalid payload\n"},
      {"trailing text", testing::requestText("POST", "/telemetry", {}, valid + "trailing [garbage"), 202, "accepted"},
  };
  for (const auto& c : cases) expectAnswer(send(c.request), c.status, c.body, c.name);
  EXPECT_EQ(records("refusal-1").size(), 1u) << "only the report with trailing text is stored";
  // Request logging is not switched on in this test, so the accepted row leaves no line either.
  EXPECT_EQ(log_.text(), "") << "refusals leave no log line";
}

TEST_F(IngestTest, BodyCapIsExactAndAnOversizedBodyClosesTheConnection) {
  startStore();
  startService();
  // The body ends in `""}`, so inserting two characters before its end puts the padding inside the
  // empty error string. For "cap-1024" the bare body is 86 bytes and 938 x's are added. `size`
  // must not be below the bare length, or the unsigned subtraction wraps around.
  auto sized = [](std::string id, std::size_t size) {
    std::string body = reportBody(id, "installing", R"(,"error":"")");
    body.insert(body.size() - 2, size - body.size(), 'x');
    return body;
  };
  std::string exact = sized("cap-1024", 1024);
  ASSERT_EQ(exact.size(), 1024u);
  expectAnswer(post(exact), 202, "accepted");
  EXPECT_EQ(records("cap-1024").size(), 1u);

  std::string over = sized("cap-1025", 1025);
  asio::io_context io;
  // A raw client is used because the end of the connection is part of the check: readUntilClosed()
  // yields the text only if the server closes. The coroutine reaches its captures through the
  // lambda object, which lives until this whole statement ends, so the call must stay inside the
  // runFor() expression.
  auto reply = testing::runFor(io, [&]() -> asio::awaitable<std::string> {
    auto client = co_await testing::RawClient::connect(service_.endpoint());
    if (!client) co_return "connect failed";
    co_await client->send(testing::requestText("POST", "/telemetry", {}, over));
    auto answer = co_await client->readUntilClosed();
    co_return answer ? *answer : "still open: " + answer.error().message;
  }());
  ASSERT_TRUE(reply);
  EXPECT_NE(reply->find("HTTP/1.1 400 Bad Request\r\n"), std::string::npos) << *reply;
  EXPECT_NE(reply->find("Connection: close\r\n"), std::string::npos) << *reply;
  EXPECT_NE(reply->find("\r\n\r\ninvalid body\n"), std::string::npos) << *reply;
  EXPECT_TRUE(records("cap-1025").empty());
}

TEST_F(IngestTest, NegativeCapRefusesEveryNonEmptyBody) {
  startStore();
  startService({{"MAX_BODY_BYTES", "-1"}});
  // With a cap of -1 even one byte is too many. The empty body below gets past the cap and fails
  // only in the parser, hence its different text.
  expectAnswer(post(reportBody("neg", "installing")), 400, "invalid body\n");
  expectAnswer(post(""), 400, "invalid json\n");
}

TEST_F(IngestTest, TwentyFirstPostInAMinuteIsLimitedBeforeItsBodyIsRead) {
  startStore();
  startService();
  // A GET costs no token.
  expectAnswer(send(testing::requestText("GET", "/telemetry")), 405, "method not allowed\n");
  // Odd requests are malformed and even ones valid, ten of each: a token is spent whether or not
  // the report turns out to be usable. All come from the same loopback address and so share one
  // window.
  for (int i = 1; i <= 20; ++i) {
    auto res = post(i % 2 ? "not json" : reportBody("rl-" + std::to_string(i), "installing"));
    EXPECT_NE(res.result_int(), 429) << "request " << i;
  }
  expectAnswer(post("not json"), 429, "rate limited\n");
  expectAnswer(post(reportBody("rl-21", "installing")), 429, "rate limited\n");
  // Over the body cap, yet refused by the limiter: the body was never read.
  expectAnswer(post(std::string(5000, 'x')), 429, "rate limited\n");
  EXPECT_TRUE(records("rl-21").empty());
}

TEST_F(IngestTest, HeaderKeyModeUsesTheNamedHeaderOrMissing) {
  startStore();
  // With a burst of 1 the second request under a key is the one refused. The "{}" bodies get as
  // far as "invalid payload" when the limiter lets them through, so 400 here means allowed and
  // nothing is written to the store.
  startService({{"RATE_KEY_MODE", "header"}, {"RATE_KEY_HEADER", "x-telemetry-key"}, {"RATE_BURST", "1"}});
  expectAnswer(post("{}", {{"X-Telemetry-Key", " a "}}), 400, "invalid payload\n");
  expectAnswer(post("{}", {{"X-Telemetry-Key", "a"}}), 429, "rate limited\n");
  expectAnswer(post("{}", {{"X-Telemetry-Key", "b"}}), 400, "invalid payload\n");
  // Absent and blank share the key "missing".
  expectAnswer(post("{}"), 400, "invalid payload\n");
  expectAnswer(post("{}", {{"X-Telemetry-Key", "  "}}), 429, "rate limited\n");
  // The keys are "a", "b" and "missing"; " a " was trimmed and made no bucket of its own.
  EXPECT_EQ(service_.service().limiter().size(), 3u);
}

// Any IPv6 client can send from every address of its /64: behind a trusted proxy, 30 of them
// still get one allowance of 20, while IPv4 addresses keep one each.
TEST_F(IngestTest, AddressesOfOneIPv6Slash64ShareOneAllowance) {
  startStore();
  // The test connects over loopback, so loopback has to count as a trusted proxy for its
  // X-Forwarded-For to be used as the sender's address.
  startService({{"TRUSTED_PROXIES_CIDR", "127.0.0.0/8, ::1/128"}});
  const std::size_t bucketsBefore = service_.service().limiter().size();
  for (int i = 1; i <= 30; ++i) {
    // Only groups after the fourth vary, so the /64 stays 2001:db8:1:2. For i = 2 the address is
    // 2001:db8:1:2:e::2.
    auto res = post("{}", {{"X-Forwarded-For", fmt::format("2001:db8:1:2:{:x}::{:x}", i * 7, i)}});
    if (i <= 20) {
      expectAnswer(res, 400, "invalid payload\n", "address " + std::to_string(i));
    } else {
      expectAnswer(res, 429, "rate limited\n", "address " + std::to_string(i));
    }
  }
  EXPECT_EQ(service_.service().limiter().size(), bucketsBefore + 1) << "one bucket for the /64";
  // The fourth group is 3 instead of 2, which is already outside the /64 that has just been used
  // up.
  expectAnswer(post("{}", {{"X-Forwarded-For", "2001:db8:1:3::1"}}), 400, "invalid payload\n", "next /64");

  for (int i = 1; i <= 30; ++i) {
    expectAnswer(post("{}", {{"X-Forwarded-For", fmt::format("198.51.100.{}", i)}}), 400, "invalid payload\n",
                 "IPv4 address " + std::to_string(i));
  }
  // An IPv4 address in IPv4-mapped form is the same sender.
  for (int i = 2; i <= 20; ++i) {
    const char* form = i % 2 ? "198.51.100.1" : "::ffff:198.51.100.1";
    expectAnswer(post("{}", {{"X-Forwarded-For", form}}), 400, "invalid payload\n", form);
  }
  expectAnswer(post("{}", {{"X-Forwarded-For", "::ffff:198.51.100.1"}}), 429, "rate limited\n", "21st");
}

TEST_F(IngestTest, StoreDownOrSlowAnswers502WithinTheUpstreamTimeout) {
  startStore();
  startService({{"UPSTREAM_TIMEOUT_MS", "500"}});
  expectAnswer(post(reportBody("warm", "installing")), 202, "accepted");

  store_->proxy().set(testing::FaultSettings{3000, 0, false});
  auto started = std::chrono::steady_clock::now();
  expectAnswer(post(reportBody("slow", "failed")), 502, "upstream error\n");
  auto elapsed = std::chrono::steady_clock::now() - started;
  EXPECT_LT(elapsed, 1500ms);
  EXPECT_GE(elapsed, 450ms);

  store_->proxy().set(testing::FaultSettings{0, 503, false});
  expectAnswer(post(reportBody("refused", "installing")), 502, "upstream error\n");
  EXPECT_NE(log_.text().find("pocketbase write failed: pocketbase create failed: 503 Service Unavailable: "),
            std::string::npos)
      << log_.text();

  store_->proxy().set(testing::FaultSettings{});
  store_->stop();
  started = std::chrono::steady_clock::now();
  expectAnswer(post(reportBody("down", "installing")), 502, "upstream error\n");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
  std::regex line(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d pocketbase write failed: .+\n)");
  for (const auto& logged : log_.lines()) EXPECT_TRUE(std::regex_match(logged, line)) << logged;
  EXPECT_EQ(log_.text().find(testing::PocketBaseServer::kServicePassword), std::string::npos);
}

TEST_F(IngestTest, ClientThatLeavesAbandonsItsWrite) {
  testing::FakeHttpServer store;
  // The scripted store answers the sign-in with a token and then, by default, never answers, which
  // leaves the create waiting when the client goes away.
  store.push(testing::FakeAnswer::json(200, R"({"token":"tok"})"));
  store.setDefault(testing::FakeAnswer::hang());
  startService({{"UPSTREAM_TIMEOUT_MS", "20000"}}, store.baseURL());

  asio::io_context io;
  testing::runFor(io, [&]() -> asio::awaitable<void> {
    auto client = co_await testing::RawClient::connect(service_.endpoint());
    // Returning quietly is enough: without a request the store's count stays below 2 and the
    // ASSERT after the coroutine fails.
    if (!client) co_return;
    co_await client->send(testing::requestText("POST", "/telemetry", {}, reportBody("gone", "installing")));
    // Wait until the create reached the store, then drop the connection (a reset: an orderly
    // end of the client's side alone still waits for the answer).
    asio::steady_timer pause(co_await asio::this_coro::executor);
    // Polls for at most about 2 seconds (200 pauses of 10 ms). The count reaches 2 with the
    // sign-in and the create; resetting earlier could drop the client before there is a write to
    // abandon.
    for (int i = 0; i < 200 && store.requestCount() < 2; ++i) {
      pause.expires_after(10ms);
      co_await pause.async_wait(asio::use_awaitable);
    }
    client->reset();
  }());
  // Has to be an ASSERT, because the next line reads the second request by index.
  ASSERT_EQ(store.requestCount(), 2u);
  EXPECT_EQ(store.requests()[1].method, "POST");
  // The store sees its connection closed long before the 20-second time-out.
  EXPECT_TRUE(store.waitUntil([&] { return store.connectionsClosedByClient() >= 1; }, 3s));
}

}  // namespace
}  // namespace quellhaven::ingest
