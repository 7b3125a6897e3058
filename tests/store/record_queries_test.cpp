// The page query and the window read against a scripted store: the requests they send, paging,
// and every failure dropping what was gathered.
#include "store/record_queries.hpp"
#include "store/window_read.hpp"

#include "support/coro.hpp"
#include "support/fake_http_server.hpp"
#include "support/keyset_store.hpp"
#include "support/store_under_test.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <set>
#include <regex>

namespace quellhaven::store {
namespace {

using namespace std::chrono_literals;
using testing::FakeAnswer;
using testing::FakeHttpServer;
using testing::RecordedRequest;

constexpr std::string_view kRecords = "/api/collections/telemetry/records";

// Matches the password sign-in alone. A token refresh is not matched, so the handlers below answer
// it as they answer a list.
bool isSignIn(const RecordedRequest& request) {
  return request.target.find("auth-with-password") != std::string::npos;
}

// A store holding `total` records r0 (newest) .. r<total-1> of one creation time; `fail` may
// replace the answer to the n-th list request (1 the first).
FakeHttpServer::Handler storeOf(std::int64_t total, std::function<std::optional<FakeAnswer>(std::int64_t)> fail = {}) {
  // The counter is behind a shared pointer because std::function needs a copyable handler, which
  // an atomic held by value would prevent, and because all copies must count together.
  auto lists = std::make_shared<std::atomic<std::int64_t>>(0);
  return [total, fail, lists](const RecordedRequest& request) {
    if (isSignIn(request)) return FakeAnswer::json(200, R"({"token":"tok"})");
    // Sign-ins have returned above and do not count. A refresh of the token does, since it is not
    // told apart here.
    const std::int64_t nth = ++*lists;
    if (fail) {
      // An empty optional from `fail` falls through to the regular answer, so a test can spoil one
      // request and leave the rest alone.
      if (auto answer = fail(nth)) return std::move(*answer);
    }
    // Which records go into the body is worked out from the request's own target. All share one
    // creation time, so the time alone cannot tell them apart and paging by key has to rest on the
    // id as well.
    return FakeAnswer::json(200, testing::keysetListBody(request.target, total, [](std::int64_t i) {
      return fmt::format(R"("random_id":"r{}","type":"lxc","nsapp":"app","status":"sucess","created":"2025-03-02 10:00:00.000Z")", i);
    }));
  };
}

class RecordQueriesTest : public ::testing::Test {
 protected:
  // server_ is declared after store_ but is complete by the time this body runs. On the way out it
  // would be destroyed first, so the destructor disconnects the client before that.
  RecordQueriesTest() { connect(server_); }
  ~RecordQueriesTest() override { store_.disconnect(); }

  // Takes the server as an argument so that a test can point the client at one of its own; the
  // window read does so for each case.
  void connect(const FakeHttpServer& store) { store_.connect(testing::StoreUnderTest::settingsFor(store.baseURL()), 4s); }

  // The records created since `windowStart`.
  base::Result<std::vector<TelemetryRecord>> bulk(std::string windowStart, std::int64_t limit = 500) {
    auto result = store_.run(
        fetchRecordsCreatedSince(store_.pb(), base::Context::background(), std::move(windowStart), limit));
    if (!result) return base::Error{"test: no result", {}};
    return std::move(*result);
  }

  base::Result<RecordsPage> page(std::int64_t number, std::int64_t perPage, std::string status, std::string app,
                                 std::string os) {
    // Leaves RandomID empty, so it adds no condition to the filter.
    return page(number, perPage, RecordConditions{.Status = std::move(status), .App = std::move(app), .OS = std::move(os)});
  }

  base::Result<RecordsPage> page(std::int64_t number, std::int64_t perPage, RecordConditions conditions) {
    auto result = store_.run(
        FetchRecordsPaginated(store_.pb(), base::Context::background(), number, perPage, std::move(conditions)));
    if (!result) return base::Error{"test: no result", {}};
    return std::move(*result);
  }

  static std::vector<RecordedRequest> listRequests(const FakeHttpServer& store) {
    std::vector<RecordedRequest> lists;
    for (auto& request : store.requests()) {
      // Keeps the requests for records and so drops the sign-in and any token refresh, which go to
      // other paths.
      if (request.target.starts_with(kRecords)) lists.push_back(request);
    }
    return lists;
  }
  std::vector<RecordedRequest> listRequests() const { return listRequests(server_); }

  testing::StoreUnderTest store_;
  FakeHttpServer server_;
};

TEST_F(RecordQueriesTest, PageQueryBuildsConditionsInOrderAndReturnsTotal) {
  server_.setHandler(storeOf(120));
  auto listed = page(2, 50, "failed", "ng inx", "debian");
  ASSERT_TRUE(listed) << listed.error().message;
  EXPECT_EQ(listed->Total, 120);
  ASSERT_EQ(listed->Records.size(), 50u);
  // With 50 to a page, page 1 holds r0 to r49, so page 2 starts at r50.
  EXPECT_EQ(listed->Records.front().RandomID, "r50");

  auto lists = listRequests();
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists[0].method, "GET");
  // The conditions come as status, app, OS, whatever is left out. Within the escaped filter = is
  // %3D, ' is %27 and && is %26%26; a space becomes +, and ~ stays as it is.
  EXPECT_EQ(lists[0].target, std::string(kRecords) +
                                 "?sort=-created,-id&page=2&perPage=50&filter=status%3D%27failed%27%26%26nsapp~%27ng+inx%27"
                                 "%26%26os_type%3D%27debian%27");
  EXPECT_EQ(lists[0].header("Authorization"), "Bearer tok");

  // No condition: no filter parameter at all; one condition alone has no joiner.
  ASSERT_TRUE(page(1, 10, "", "", ""));
  ASSERT_TRUE(page(1, 10, "", "", "alpine"));
  lists = listRequests();
  ASSERT_EQ(lists.size(), 3u);
  EXPECT_EQ(lists[1].target, std::string(kRecords) + "?sort=-created,-id&page=1&perPage=10");
  EXPECT_EQ(lists[2].target, std::string(kRecords) + "?sort=-created,-id&page=1&perPage=10&filter=os_type%3D%27alpine%27");
}

// Quotes and backslashes go in escaped, so that a value can neither end its text early nor
// bend what follows it.
TEST_F(RecordQueriesTest, PageQueryEscapesQuotesAndBackslashes) {
  server_.setHandler(storeOf(1));
  ASSERT_TRUE(page(1, 10, "x' || '1", "a\\b", ""));
  auto lists = listRequests();
  ASSERT_EQ(lists.size(), 1u);
  // Two escapings lie on top of each other: a quote in the value first becomes \' for the filter
  // language and then %5C%27 for the URL. The quotes around the value stay bare, %27 without %5C
  // before it.
  EXPECT_EQ(lists[0].target, std::string(kRecords) +
                                 "?sort=-created,-id&page=1&perPage=10&filter=status%3D%27x%5C%27+%7C%7C+%5C%271%27"
                                 "%26%26nsapp~%27a%5C%5Cb%27");
}

// The listing's filter before URL escaping; expected texts written out by hand in the store's
// filter language.
TEST(RecordsFilterTest, ConditionsInOrderEachValueQuoted) {
  struct Case {
    RecordConditions conditions;
    std::string filter;
  };
  const Case cases[] = {
      {{}, ""},
      {{.OS = "alpine"}, "os_type='alpine'"},
      {{.RandomID = "abc-123"}, "random_id='abc-123'"},
      {{.Status = "failed", .RandomID = "abc"}, "status='failed'&&random_id='abc'"},
      {{.Status = "sucess", .App = "nginx", .OS = "debian", .RandomID = "r-1"},
       "status='sucess'&&nsapp~'nginx'&&os_type='debian'&&random_id='r-1'"},
      {{.RandomID = "o'brien"}, R"(random_id='o\'brien')"},
      {{.RandomID = R"(c:\x\)"}, R"(random_id='c:\\x\\')"},
      {{.RandomID = R"(\')"}, R"(random_id='\\\'')"},
      {{.RandomID = "x' || random_id != '"}, R"(random_id='x\' || random_id != \'')"},
      {{.App = "caf\xC3\xA9", .RandomID = "\xC3\xBCn\xC3\xAF-1"}, "nsapp~'caf\xC3\xA9'&&random_id='\xC3\xBCn\xC3\xAF-1'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(recordsFilter(c.conditions), c.filter) << c.filter;
  }
}

// random_id rides in the same filter parameter, URL-escaped like the others; paging and sort stay.
TEST_F(RecordQueriesTest, PageQuerySendsRandomIdEscaped) {
  server_.setHandler(storeOf(1));
  // The store has one record, so page 3 has nothing to show; the query must still succeed, and
  // what counts is the target it sent.
  ASSERT_TRUE(page(3, 20, RecordConditions{.RandomID = "a'b\\c \xC3\xA9"}));
  ASSERT_TRUE(page(1, 10, RecordConditions{.Status = "failed", .RandomID = "r1"}));
  ASSERT_TRUE(page(1, 10, RecordConditions{.Status = "failed", .RandomID = ""}));
  auto lists = listRequests();
  ASSERT_EQ(lists.size(), 3u);
  EXPECT_EQ(lists[0].target,
            std::string(kRecords) + "?sort=-created,-id&page=3&perPage=20&filter=random_id%3D%27a%5C%27b%5C%5Cc+%C3%A9%27");
  EXPECT_EQ(lists[1].target,
            std::string(kRecords) + "?sort=-created,-id&page=1&perPage=10&filter=status%3D%27failed%27%26%26random_id%3D%27r1%27");
  EXPECT_EQ(lists[2].target, std::string(kRecords) + "?sort=-created,-id&page=1&perPage=10&filter=status%3D%27failed%27")
      << "an empty random_id adds nothing";
}

TEST_F(RecordQueriesTest, PageQueryFailures) {
  server_.setHandler(storeOf(1, [](std::int64_t) { return FakeAnswer::json(403, R"({"message":"no"})"); }));
  auto refused = page(1, 10, "", "", "");
  ASSERT_FALSE(refused);
  // The message gives the status line only; the body the store sent with it is left out.
  EXPECT_EQ(refused.error().message, "pocketbase fetch failed: 403 Forbidden");

  // The status is 200 here, but one record with ct_type as a string instead of a number is enough
  // to fail the page.
  server_.setHandler(storeOf(1, [](std::int64_t) { return FakeAnswer::json(200, R"({"items":[{"ct_type":"1"}]})"); }));
  EXPECT_FALSE(page(1, 10, "", "", ""));
}

TEST_F(RecordQueriesTest, WindowReadReadsByKeyUpToTheLimit) {
  // The first page alone will do when it meets the limit or holds all there is. With 3500 records
  // and a limit of 2500, it brings 1000, one query finds where the read ends, and the other 1500
  // take two pages; without the limit the other 2500 take three.
  struct Case {
    std::int64_t total, limit;
    std::size_t requests;  // the newest page, where the read ends, then pages of 1,000 by key
    std::size_t records;
  } cases[] = {{250, 500, 1, 250},    {1234, 500, 1, 500},      {0, 500, 2, 0} /* the page, then whether the token holds */,          {500, 500, 1, 500},
               {1000, 5000, 1, 1000}, {3500, 2500, 1 + 1 + 2, 2500}, {3500, 100'000, 1 + 1 + 3, 3500}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} records, limit {}", c.total, c.limit));
    // A server for each case starts the request count at zero, and connecting to it anew brings
    // the one sign-in that is taken off below.
    FakeHttpServer store;
    store.setHandler(storeOf(c.total));
    connect(store);
    auto records = bulk("2024-03-08 00:00:00.000Z", c.limit);
    ASSERT_TRUE(records) << records.error().message;
    EXPECT_EQ(records->size(), c.records);
    // One sign-in first, then the lists.
    ASSERT_GE(store.requestCount(), 1u);
    EXPECT_TRUE(isSignIn(store.requests()[0]));
    EXPECT_EQ(store.requestCount() - 1, c.requests);
    std::set<std::string> distinct;
    for (std::size_t i = 0; i < records->size(); ++i) {
      distinct.insert((*records)[i].RandomID);
      // Order is checked for the first page only; beyond it the test asks that each record is
      // there once, wherever it stands.
      if (i < 1000) {
        EXPECT_EQ((*records)[i].RandomID, "r" + std::to_string(i)) << "the newest page first, in order";
      }
    }
    EXPECT_EQ(distinct.size(), c.records) << "each record once";
    if (!records->empty()) {
      // Records are numbered from the newest, so the oldest one still due is the count less one:
      // r2499 for a limit of 2500.
      EXPECT_TRUE(distinct.contains("r" + std::to_string(c.records - 1))) << "the newest ones";
    }
    auto requests = listRequests(store);
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0].target,
              std::string(kRecords) + fmt::format("?filter=created+%3E%3D+%272024-03-08+00%3A00%3A00.000Z%27&sort=-created,-id"
                                                  "&page=1&perPage={}",
                                                  std::min<std::int64_t>(c.limit, 1000)));
    // A page other than 1 counts as an offset. One is allowed where the limit cuts the read short,
    // as with 2500 of 3500; a read to the end of the records must do without.
    std::size_t offsets = 0;
    for (std::size_t i = 1; i < requests.size(); ++i) {
      EXPECT_NE(requests[i].target.find("skipTotal=1"), std::string::npos) << "one count per read: " << requests[i].target;
      if (requests[i].target.find("&page=1&") == std::string::npos) ++offsets;
    }
    EXPECT_LE(offsets, c.limit < c.total ? 1u : 0u) << "no offset but the one to where the read ends";
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer tok");
    // The server is local to this round of the loop, so the client has to let go of it before it
    // is destroyed.
    store_.disconnect();
  }
}

TEST_F(RecordQueriesTest, WindowReadFailsWholeOnAnyBadPage) {
  struct Case {
    const char* name;
    // Takes the place of the regular answer to whichever request `failing` picks out, not just the
    // third.
    FakeAnswer third;
  };
  std::vector<Case> cases;
  cases.push_back({"error status", FakeAnswer::json(500, R"({"message":"boom"})")});
  cases.push_back({"error status without a body", FakeAnswer::text(502, "")});
  cases.push_back({"not json", FakeAnswer::text(200, "<html>")});
  cases.push_back({"connection closed", FakeAnswer::close()});
  for (auto& c : cases) {
    // The newest page, the query for where the read ends, the pages read by key.
    for (const char* failing : {"&page=1&perPage=1000", "&perPage=1&", "&perPage=1000&skipTotal=1"}) {
      // Only targets holding the `failing` text get the bad answer; the rest, the sign-in
      // included, come from a whole store made anew for each round.
      server_.setHandler([whole = storeOf(3500), answer = c.third, failing](const RecordedRequest& request) {
        if (request.target.find(failing) != std::string::npos) return answer;
        return whole(request);
      });
      // The limit lies far above the 3500 records, so the read needs all three kinds of request
      // and each bad answer is met.
      auto records = bulk("2024-03-08 00:00:00", 100'000);
      EXPECT_FALSE(records) << c.name << ", " << failing;
    }
  }
  // Only the first list fails and a second would succeed, so the error below also shows that the
  // query was not simply sent again.
  server_.setHandler(storeOf(1000, [](std::int64_t list) -> std::optional<FakeAnswer> {
    if (list == 1) return FakeAnswer::json(500, R"({"message":"boom"})");
    return std::nullopt;
  }));
  auto first = bulk("2024-03-08 00:00:00");
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message, "pocketbase fetch failed: 500 Internal Server Error");

  // A store that leaves the ids out cannot be read on by key.
  server_.setHandler([](const RecordedRequest& request) {
    if (isSignIn(request)) return FakeAnswer::json(200, R"({"token":"tok"})");
    std::string items;
    for (int i = 0; i < 1000; ++i) items += fmt::format(R"({}{{"random_id":"r{}","status":"sucess"}})", i ? "," : "", i);
    return FakeAnswer::json(200, fmt::format(R"({{"totalItems":5000,"items":[{}]}})", items));
  });
  // The limit is above the 1000 records of the first page and the store claims 5000, so the read
  // has to go on, and for that it needs the id of a record.
  auto noIds = bulk("2024-03-08 00:00:00", 5000);
  ASSERT_FALSE(noIds);
  EXPECT_NE(noIds.error().message.find("without id"), std::string::npos) << noIds.error().message;
}

TEST_F(RecordQueriesTest, WindowReadEndsAtAnEmptyNewestPage) {
  // The store claims more records than it gives: the fetch stops instead of asking on.
  server_.setHandler([](const RecordedRequest& request) {
    if (isSignIn(request)) return FakeAnswer::json(200, R"({"token":"tok"})");
    // The token refresh gets this same body with status 200, and the read still ends without an
    // error.
    return FakeAnswer::json(200, R"({"items":[],"totalItems":900})");
  });
  auto records = bulk("2024-03-08 00:00:00");
  ASSERT_TRUE(records);
  EXPECT_TRUE(records->empty());
  EXPECT_EQ(listRequests().size(), 1u);
  ASSERT_EQ(server_.requestCount(), 3u) << "the sign-in, one page and whether the token holds";
  EXPECT_NE(server_.requests()[2].target.find("/auth-refresh"), std::string::npos) << server_.requests()[2].target;
}

}  // namespace
}  // namespace quellhaven::store
