// The bulk fetch behind the dashboard against a scripted store: the pages after the first go
// out together, and the outcome (records, their order, the error) is the one a page-by-page
// read of the same answers gives, whatever order the answers arrive in.
#include "store/record_queries.hpp"

#include "support/coro.hpp"
#include "support/fake_http_server.hpp"
#include "support/store_under_test.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>

namespace quellhaven::store {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::FakeAnswer;
using testing::FakeHttpServer;
using testing::RecordedRequest;

using Clock = std::chrono::steady_clock;
using Records = base::Result<std::vector<TelemetryRecord>>;

constexpr std::string_view kWindowStart = "2024-03-08 00:00:00";

// The target of bulk page `page` for kWindowStart.
std::string pageTarget(std::int64_t page) {
  return fmt::format(
      "/api/collections/telemetry/records?filter=created+%3E%3D+%272024-03-08+00%3A00%3A00%27&sort=-created&page={}"
      "&perPage=100",
      page);
}

std::int64_t queryNumber(const std::string& target, const std::string& name) {
  std::smatch m;
  if (!std::regex_search(target, m, std::regex("[?&]" + name + "=(\\d+)"))) return -1;
  return std::stoll(m[1].str());
}

bool isSignIn(const RecordedRequest& request) {
  return request.target.find("auth-with-password") != std::string::npos;
}

// The ids "r<from>" .. "r<to - 1>": the store's records, newest first.
std::vector<std::string> ids(std::int64_t from, std::int64_t to) {
  std::vector<std::string> out;
  for (std::int64_t i = from; i < to; ++i) out.push_back("r" + std::to_string(i));
  return out;
}

// A store holding `total` records r0 (newest) .. r<total-1>, answering list pages in full;
// `script` may replace the answer to a page. Every list request's page and arrival time is
// kept in `arrivals`.
struct ScriptedStore {
  using Script = std::function<std::optional<FakeAnswer>(std::int64_t page)>;

  struct Arrivals {
    std::mutex mu;
    std::vector<std::pair<std::int64_t, Clock::time_point>> pages;
  };

  static FakeHttpServer::Handler handler(std::int64_t total, Script script, std::shared_ptr<Arrivals> arrivals) {
    return [=](const RecordedRequest& request) {
      if (isSignIn(request)) return FakeAnswer::json(200, R"({"token":"tok"})");
      std::int64_t page = queryNumber(request.target, "page");
      std::int64_t perPage = queryNumber(request.target, "perPage");
      if (arrivals) {
        std::lock_guard lock(arrivals->mu);
        arrivals->pages.emplace_back(page, Clock::now());
      }
      if (script) {
        if (auto answer = script(page)) return std::move(*answer);
      }
      return FakeAnswer::json(200, listBody(total, page, perPage, total));
    };
  }

  // List page `page` of a store of `stored` records that reports `total`.
  static std::string listBody(std::int64_t stored, std::int64_t page, std::int64_t perPage, std::int64_t total) {
    std::string items;
    for (std::int64_t i = (page - 1) * perPage; i < std::min(stored, page * perPage); ++i) {
      if (!items.empty()) items += ",";
      items += fmt::format(
          R"({{"id":"x{0}","random_id":"r{0}","type":"lxc","nsapp":"app","status":"sucess","created":"2025-03-02 10:00:00.000Z"}})",
          i);
    }
    return fmt::format(R"({{"page":{},"perPage":{},"totalItems":{},"items":[{}]}})", page, perPage, total, items);
  }
};

class BulkFetchTest : public ::testing::Test {
 protected:
  ~BulkFetchTest() override { store_.disconnect(); }

  void serve(std::int64_t total, ScriptedStore::Script script = {}) {
    arrivals_ = std::make_shared<ScriptedStore::Arrivals>();
    server_.emplace();
    server_->setHandler(ScriptedStore::handler(total, std::move(script), arrivals_));
    store_.connect(testing::StoreUnderTest::settingsFor(server_->baseURL()), 10s);
  }

  Records bulk(base::Context context = base::Context::background(), std::chrono::milliseconds limit = 10s) {
    auto result = store_.run(fetchRecordsCreatedSince(store_.pb(), context, std::string(kWindowStart), 500), limit);
    if (!result) return base::Error{"test: no result", {}};
    return std::move(*result);
  }

  std::vector<std::string> listTargets() const {
    std::vector<std::string> targets;
    for (const auto& request : server_->requests()) {
      if (!isSignIn(request)) targets.push_back(request.target);
    }
    return targets;
  }

  // The most list requests for pages after the first that were in flight at one moment, each
  // counted from its arrival for `held` (how long the store holds its answer).
  std::size_t mostLaterPagesInFlight(std::chrono::milliseconds held) const {
    std::vector<Clock::time_point> times;
    {
      std::lock_guard lock(arrivals_->mu);
      for (const auto& [page, at] : arrivals_->pages) {
        if (page >= 2) times.push_back(at);
      }
    }
    std::sort(times.begin(), times.end());
    std::size_t most = 0;
    for (std::size_t i = 0; i < times.size(); ++i) {
      std::size_t together = 0;
      for (std::size_t j = i; j < times.size() && times[j] < times[i] + held; ++j) ++together;
      most = std::max(most, together);
    }
    return most;
  }

  testing::StoreUnderTest store_;
  std::optional<FakeHttpServer> server_;
  std::shared_ptr<ScriptedStore::Arrivals> arrivals_;
};

TEST_F(BulkFetchTest, LaterPagesAreInFlightTogether) {
  // Every page after the first is held; read one after another, no two of them overlap.
  constexpr auto kHeld = 400ms;
  serve(1000, [](std::int64_t page) -> std::optional<FakeAnswer> {
    if (page < 2) return std::nullopt;
    return FakeAnswer::json(200, ScriptedStore::listBody(1000, page, 100, 1000)).after(kHeld);
  });
  auto records = bulk();
  ASSERT_TRUE(records) << records.error().message;
  std::vector<std::string> got;
  for (const auto& record : *records) got.push_back(record.RandomID);
  EXPECT_EQ(got, ids(0, 500));
  EXPECT_EQ(mostLaterPagesInFlight(kHeld), 4u) << "pages 2 to 5 are asked for at once";
}

// What the store does with each page, and what the fetch must make of it.
struct PageCase {
  const char* name;
  std::int64_t total;
  ScriptedStore::Script script;
  std::vector<std::string> records;  // ids, in order (when the fetch succeeds)
  std::optional<std::string> error;  // the failure expected instead
  std::set<std::int64_t> asked;      // pages that must have been asked for
  std::set<std::int64_t> mayAsk;     // pages that may have been asked for besides (answered after the end)
};

TEST_F(BulkFetchTest, RecordsAndRequestsPerStore) {
  const auto failing = [](std::int64_t page) -> std::optional<FakeAnswer> {
    if (page == 3) return FakeAnswer::json(500, R"({"message":"boom"})");
    return std::nullopt;
  };
  // Page 4's failure arrives first; page 3's, coming later, is the one reported.
  const auto twoFailing = [](std::int64_t page) -> std::optional<FakeAnswer> {
    if (page == 3) return FakeAnswer::json(503, R"({"message":"later"})").after(150ms);
    if (page == 4) return FakeAnswer::json(500, R"({"message":"first"})");
    return std::nullopt;
  };
  // Page 3 comes back empty although the store reports 1,000; page 4 and 5 would hold more.
  const auto emptyThird = [](std::int64_t page) -> std::optional<FakeAnswer> {
    if (page == 3) return FakeAnswer::json(200, R"({"items":[],"totalItems":1000})").after(100ms);
    return std::nullopt;
  };
  // Page 2 reports that the store now holds fewer records than were already read: the records
  // end there, as they would had page 3 not been asked for yet.
  const auto shrinking = [](std::int64_t page) -> std::optional<FakeAnswer> {
    if (page == 2) return FakeAnswer::json(200, ScriptedStore::listBody(1000, 2, 100, 150)).after(100ms);
    return std::nullopt;
  };
  const PageCase cases[] = {
      {"no record", 0, {}, {}, std::nullopt, {1}, {}},
      {"fewer than a page", 42, {}, ids(0, 42), std::nullopt, {1}, {}},
      {"a page and a half", 150, {}, ids(0, 150), std::nullopt, {1, 2}, {}},
      {"exactly the limit", 500, {}, ids(0, 500), std::nullopt, {1, 2, 3, 4, 5}, {}},
      {"twice the limit", 1000, {}, ids(0, 500), std::nullopt, {1, 2, 3, 4, 5}, {}},
      {"empty third page", 1000, emptyThird, ids(0, 200), std::nullopt, {1, 2, 3}, {4, 5}},
      {"total shrinks on page 2", 1000, shrinking, ids(0, 200), std::nullopt, {1, 2}, {3, 4, 5}},
      {"third page fails", 1000, failing, {}, "pocketbase fetch failed: 500 Internal Server Error", {1, 2, 3}, {4, 5}},
      {"third and fourth fail", 1000, twoFailing, {}, "pocketbase fetch failed: 503 Service Unavailable", {1, 2, 3},
       {4, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve(c.total, c.script);
    auto records = bulk();
    if (c.error) {
      ASSERT_FALSE(records);
      EXPECT_EQ(records.error().message, *c.error);
    } else {
      ASSERT_TRUE(records) << records.error().message;
      std::vector<std::string> got;
      for (const auto& record : *records) got.push_back(record.RandomID);
      EXPECT_EQ(got, c.records);
    }
    // Each page at most once, with the same query as ever.
    std::map<std::string, int> seen;
    for (const auto& target : listTargets()) ++seen[target];
    for (const auto& [target, count] : seen) EXPECT_EQ(count, 1) << target;
    for (auto page : c.asked) EXPECT_TRUE(seen.contains(pageTarget(page))) << "page " << page;
    for (const auto& [target, count] : seen) {
      auto page = queryNumber(target, "page");
      EXPECT_TRUE(c.asked.contains(page) || c.mayAsk.contains(page)) << target;
      EXPECT_EQ(target, pageTarget(page));
    }
    store_.disconnect();
  }
}

// Pages handed to a consumer: their numbers in the order they came, and the records' ids.
struct Handed {
  std::vector<std::int64_t> pages;
  std::vector<std::string> ids;
  std::int64_t firstTotal = -1;
};

TEST_F(BulkFetchTest, ConsumerTakesPagesInOrderWithABoundedWindow) {
  // 2,500 records and a limit of 2,000: pages 1 to 20, answered out of order. Each answer is
  // held for its page's delay, so the store knows how long each request was in flight.
  const auto delay = [](std::int64_t page) { return std::chrono::milliseconds(20 + (page * 7 % 5) * 40); };
  for (std::size_t window : {kBulkPagesInFlight, std::size_t{2}}) {
    SCOPED_TRACE(::testing::Message() << window << " pages in flight");
    serve(2500, [&delay](std::int64_t page) -> std::optional<FakeAnswer> {
      return FakeAnswer::json(200, ScriptedStore::listBody(2500, page, 100, 2500)).after(delay(page));
    });
    Handed handed;
    auto consume = [&handed](BulkPage& page) {
      if (page.Page == 1) handed.firstTotal = page.TotalItems;
      handed.pages.push_back(page.Page);
      for (const auto& record : page.Records) handed.ids.push_back(record.RandomID);
    };
    auto outcome = store_.run(
        forEachRecordCreatedSince(store_.pb(), base::Context::background(), std::string(kWindowStart), 2000, consume,
                                  window),
        20s);
    ASSERT_TRUE(outcome && *outcome) << (outcome ? outcome->error().message : "no outcome");
    EXPECT_EQ((*outcome)->Read, 2000);
    EXPECT_EQ((*outcome)->Total, 2500);
    EXPECT_EQ(handed.firstTotal, 2500);
    std::vector<std::int64_t> inOrder;
    for (std::int64_t page = 1; page <= 20; ++page) inOrder.push_back(page);
    EXPECT_EQ(handed.pages, inOrder);
    EXPECT_EQ(handed.ids, ids(0, 2000));

    // Requests in flight at once (each from its arrival until its answer left the store): the
    // window at most, whichever answers came back early and waited for their predecessors.
    std::vector<std::pair<Clock::time_point, Clock::time_point>> spans;
    {
      std::lock_guard lock(arrivals_->mu);
      for (const auto& [page, at] : arrivals_->pages) {
        if (page >= 2) spans.emplace_back(at, at + delay(page));
      }
    }
    ASSERT_EQ(spans.size(), 19u);
    std::size_t most = 0;
    for (const auto& [from, to] : spans) {
      std::size_t together = 0;
      for (const auto& [otherFrom, otherTo] : spans) together += otherFrom <= from && from < otherTo;
      most = std::max(most, together);
    }
    EXPECT_LE(most, window);
    EXPECT_GE(most, 2u) << "the pages after the first overlap";
    store_.disconnect();
  }
}

TEST_F(BulkFetchTest, ConsumerStopsAtAnEmptyOrFailedPage) {
  struct Case {
    const char* name;
    std::int64_t badPage;
    FakeAnswer answer;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"page 7 is empty", 7, FakeAnswer::json(200, R"({"items":[],"totalItems":2500})"), std::nullopt},
      {"page 7 fails", 7, FakeAnswer::json(500, R"({"message":"boom"})"), "pocketbase fetch failed: 500 Internal Server Error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The bad page answers last of its window, so the pages after it are in hand already.
    serve(2500, [&c](std::int64_t page) -> std::optional<FakeAnswer> {
      if (page == c.badPage) return FakeAnswer(c.answer).after(200ms);
      return std::nullopt;
    });
    Handed handed;
    auto consume = [&handed](BulkPage& page) { handed.pages.push_back(page.Page); };
    auto outcome = store_.run(forEachRecordCreatedSince(store_.pb(), base::Context::background(),
                                                        std::string(kWindowStart), 2000, consume),
                              10s);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(handed.pages, (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6})) << "nothing after the bad page";
    if (c.error) {
      ASSERT_FALSE(*outcome);
      EXPECT_EQ(outcome->error().message, *c.error);
    } else {
      ASSERT_TRUE(*outcome) << outcome->error().message;
      EXPECT_EQ((*outcome)->Read, 600);
    }
    store_.disconnect();
  }
}

// Runs the fetch, cancelling it (terminal) once `ready` holds; returns its outcome.
asio::awaitable<Records> fetchCancelledWhen(PBClient& client, std::function<bool()> ready) {
  auto executor = co_await asio::this_coro::executor;
  asio::cancellation_signal cancel;
  auto outcome = std::make_shared<std::optional<Records>>();
  asio::co_spawn(executor, fetchRecordsCreatedSince(client, base::Context::background(), std::string(kWindowStart), 500),
                 asio::bind_cancellation_slot(cancel.slot(), [outcome](std::exception_ptr, Records records) {
                   outcome->emplace(std::move(records));
                 }));
  asio::steady_timer timer(executor);
  for (int i = 0; i < 500 && !ready(); ++i) {
    timer.expires_after(5ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
  cancel.emit(asio::cancellation_type::terminal);
  while (!*outcome) {
    timer.expires_after(1ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return std::move(**outcome);
}

TEST_F(BulkFetchTest, HangingPagesAreLeftWhenTheOutcomeIsKnown) {
  // Pages 3 to 5 never answer: the fetch must not wait for them once page 2 decides it.
  struct Case {
    const char* name;
    std::optional<FakeAnswer> second;
    std::optional<std::string> error;
    std::size_t records;
  };
  const Case cases[] = {
      {"page 2 fails", FakeAnswer::json(502, R"({"message":"bad gateway"})"), "pocketbase fetch failed: 502 Bad Gateway",
       0},
      {"page 2 is empty", FakeAnswer::json(200, R"({"items":[],"totalItems":1000})"), std::nullopt, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve(1000, [second = c.second](std::int64_t page) -> std::optional<FakeAnswer> {
      if (page == 2) return FakeAnswer(*second).after(100ms);
      if (page >= 3) return FakeAnswer::hang();
      return std::nullopt;
    });
    auto records = bulk(base::Context::background(), 5s);
    if (c.error) {
      ASSERT_FALSE(records);
      EXPECT_EQ(records.error().message, *c.error);
    } else {
      ASSERT_TRUE(records) << records.error().message;
      EXPECT_EQ(records->size(), c.records);
    }
    // Whatever reached the store of the hanging pages was given up.
    auto hanging = [&] {
      std::size_t count = 0;
      for (const auto& target : listTargets()) count += queryNumber(target, "page") >= 3;
      return count;
    };
    EXPECT_TRUE(server_->waitUntil([&] { return server_->connectionsClosedByClient() >= hanging(); }));
    store_.disconnect();
  }
}

TEST_F(BulkFetchTest, DeadlineAndCancellationEndTheFetch) {
  const auto hangAfterFirst = [](std::int64_t page) -> std::optional<FakeAnswer> {
    if (page >= 2) return FakeAnswer::hang();
    return std::nullopt;
  };
  {
    SCOPED_TRACE("deadline");
    serve(1000, hangAfterFirst);
    auto records = bulk(base::Context::background().withTimeout(300ms), 5s);
    ASSERT_FALSE(records);
    EXPECT_EQ(records.error().code, boost::beast::error::timeout);
    EXPECT_NE(records.error().message.find("page=2&"), std::string::npos) << records.error().message;
    store_.disconnect();
  }
  {
    SCOPED_TRACE("cancellation");
    serve(1000, hangAfterFirst);
    // Cancelled once every page it will ask for is at the store.
    auto records = store_.run(fetchCancelledWhen(store_.pb(), [&] { return listTargets().size() >= 5; }), 5s);
    ASSERT_TRUE(records);
    ASSERT_FALSE(*records);
    EXPECT_EQ(records->error().code, asio::error::operation_aborted) << records->error().message;
    EXPECT_EQ(listTargets().size(), 5u);
    EXPECT_TRUE(server_->waitUntil([&] { return server_->connectionsClosedByClient() >= 4; }))
        << "the four hanging pages were given up";
    store_.disconnect();
  }
}

}  // namespace
}  // namespace quellhaven::store
