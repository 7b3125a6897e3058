// The window read against the development store, which pages and counts as PocketBase does
// (OFFSET, a COUNT per list unless skipped, equal creation times in no fixed order): every
// record of the window once, however many share a millisecond and whatever is written during
// the read; the newest records up to the limit; the store's work about the window once.
#include "store/window_read.hpp"

#include "store/record_queries.hpp"

#include "devstore.hpp"
#include "devstore/store_client.hpp"
#include "store/record_writes.hpp"
#include "support/coro.hpp"
#include "support/store_under_test.hpp"

#include <boost/json/parse.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <thread>

namespace quellhaven::store {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using verb = boost::beast::http::verb;

constexpr const char* kPassword = "window-read-pw";
constexpr std::string_view kAllTime = "2000-01-01 00:00:00.000Z";

class WindowReadTest : public ::testing::Test {
 protected:
  void startStore(std::int64_t seeded, std::chrono::seconds span,
                  std::optional<std::chrono::seconds> tokenTtl = std::nullopt) {
    devstore::DevStoreOptions options;
    options.tokenTtl = tokenTtl;
    options.listen = "127.0.0.1:0";
    options.password = kPassword;
    options.seedRecords = seeded;
    options.seedSpan = span;
    store_ = std::make_unique<devstore::DevStore>(options, storeLog_.logger());
    auto bound = store_->start();
    ASSERT_TRUE(bound) << bound.error().message;
    reader_.connect(settings(), 10s);
    writer_.connect(settings(), 10s);
  }
  void TearDown() override {
    reader_.disconnect();
    writer_.disconnect();
  }

  PBSettings settings() const {
    return PBSettings{store_->baseUrl(), "_dev_telemetry_service", "service@quellhaven.local", kPassword,
                      "_dev_telemetry_data"};
  }

  // A new installation stored now, from the writer's own loop.
  void storeNew(const std::string& randomID) {
    TelemetryOut out;
    out.RandomID = randomID;
    out.Type = "lxc";
    out.NSAPP = "written-during-the-read";
    out.Status = "installing";
    auto stored = writer_.run(UpsertTelemetry(writer_.pb(), ids_, base::Context::background(), out));
    ASSERT_TRUE(stored && *stored) << randomID;
  }

  // The list cost the store reports: {lists, rows touched}.
  std::pair<std::int64_t, std::int64_t> listCost() {
    asio::io_context io;
    auto reply = testing::runFor(io, devstore::testing::exchangeWith(store_->endpoint(), verb::get, "/_devstore/list-cost",
                                                                    "", "", 5s), 5s);
    if (!reply || !*reply) {
      ADD_FAILURE() << "no list cost";
      return {};
    }
    const auto& cost = (*reply)->json.as_object();
    return {cost.at("lists").as_int64(), cost.at("rows_touched").as_int64()};
  }

  // The random ids read, each with how often it was handed on; pages must come in full.
  struct Read {
    std::map<std::string, int> seen;
    std::vector<std::string> order;
    WindowOutcome outcome;
  };
  Read read(std::int64_t limit, std::function<void(WindowPage&)> also = {}) {
    Read got;
    auto consume = [&](WindowPage& page) {
      for (const auto& record : page.Records) {
        ++got.seen[record.RandomID];
        got.order.push_back(record.RandomID);
      }
      if (also) also(page);
    };
    auto outcome = reader_.run(forEachRecordCreatedSince(reader_.pb(), base::Context::background(), std::string(kAllTime),
                                                         limit, consume),
                               60s);
    EXPECT_TRUE(outcome && *outcome) << (outcome ? outcome->error().message : "did not finish");
    if (outcome && *outcome) got.outcome = **outcome;
    return got;
  }

  // The newest `count` random ids by (created, id), read by page numbers from a store nobody
  // writes to.
  std::vector<std::string> newestByPages(std::int64_t count) {
    std::vector<std::string> ids;
    for (std::int64_t page = 1; static_cast<std::int64_t>(ids.size()) < count; ++page) {
      auto listed = reader_.run(FetchRecordsPaginated(reader_.pb(), base::Context::background(), page, 1000, "", "", ""));
      EXPECT_TRUE(listed && *listed);
      if (!listed || !*listed || (*listed)->Records.empty()) break;
      for (const auto& record : (*listed)->Records) ids.push_back(record.RandomID);
    }
    if (static_cast<std::int64_t>(ids.size()) > count) ids.resize(static_cast<std::size_t>(count));
    return ids;
  }

  testing::CapturingLog storeLog_, log_;
  std::unique_ptr<devstore::DevStore> store_;
  testing::StoreUnderTest reader_, writer_;
  RecordIds ids_{log_.logger()};
};

// All in one millisecond, three per millisecond, spread over hours: while the read is under
// way new installations arrive; each seeded record is handed on exactly once and the new ones,
// written after the newest page was read, not at all.
TEST_F(WindowReadTest, EveryRecordOnceWhateverTiesAndWritesDuringTheRead) {
  for (std::chrono::seconds span : {0s, 1s, std::chrono::seconds(20h)}) {
    SCOPED_TRACE(fmt::format("3,000 records over {} s", span.count()));
    startStore(3000, span);
    int written = 0;
    auto got = read(100'000, [&](WindowPage&) {
      for (int i = 0; i < 7; ++i) storeNew(fmt::format("new-{}-{}", span.count(), written++));
    });
    EXPECT_EQ(got.outcome.Read, 3000);
    EXPECT_EQ(got.outcome.Total, 3000);
    EXPECT_EQ(got.seen.size(), 3000u);
    for (const auto& [id, times] : got.seen) {
      EXPECT_EQ(times, 1) << id;
      EXPECT_EQ(id.rfind("seed-", 0), 0u) << id << " was written after the read began";
    }
    EXPECT_GT(written, 0);
    TearDown();
  }
}

// A window larger than the limit: exactly its newest records, the newest page first.
TEST_F(WindowReadTest, TheLimitKeepsTheNewestRecords) {
  startStore(2500, std::chrono::seconds(20h));
  for (std::int64_t limit : {1, 999, 1000, 1001, 1700, 2500, 2600}) {
    SCOPED_TRACE(limit);
    const auto expected = newestByPages(std::min<std::int64_t>(limit, 2500));
    auto got = read(limit);
    EXPECT_EQ(got.outcome.Read, static_cast<std::int64_t>(expected.size()));
    EXPECT_EQ(got.outcome.Total, 2500);
    EXPECT_EQ(std::set<std::string>(got.order.begin(), got.order.end()),
              std::set<std::string>(expected.begin(), expected.end()));
    const std::size_t first = std::min<std::size_t>(expected.size(), 1000);
    EXPECT_TRUE(std::equal(expected.begin(), expected.begin() + static_cast<std::ptrdiff_t>(first), got.order.begin()))
        << "the newest page comes first, newest first";
  }
}

// The store steps over the window about twice (its count and its records), in about one list
// per thousand records: no OFFSET, one COUNT.
TEST_F(WindowReadTest, TheStoreWorksThroughTheWindowOnce) {
  constexpr std::int64_t kRecords = 20'000;
  startStore(kRecords, std::chrono::seconds(20h));
  const auto before = listCost();
  auto got = read(50'000);
  const auto after = listCost();
  EXPECT_EQ(got.outcome.Read, kRecords);
  EXPECT_EQ(got.seen.size(), static_cast<std::size_t>(kRecords));
  const std::int64_t lists = after.first - before.first;
  const std::int64_t rows = after.second - before.second;
  EXPECT_LE(rows, 2 * kRecords + 100) << "rows touched";
  EXPECT_LE(lists, kRecords / 1000 + 16 + 2) << "list requests";
}

// A token the store stops honouring (here: expired at the store while the client's clock
// stands still) makes a rule-bound collection list nothing, as for a guest. The read asks the
// store whether the token still holds, signs in afresh and reads the window, not an empty one.
TEST_F(WindowReadTest, AnEmptyWindowFromATokenNoLongerHonouredIsReadAgain) {
  startStore(50, std::chrono::seconds(20h), 1s);
  const auto frozen = std::chrono::steady_clock::now();
  reader_.connect(settings(), 10s, [frozen] { return frozen; });
  EXPECT_EQ(read(500).outcome.Read, 50);
  const std::string first = reader_.pb().token();
  std::this_thread::sleep_for(1500ms);
  auto got = read(500);
  EXPECT_EQ(got.outcome.Read, 50);
  EXPECT_EQ(got.outcome.Total, 50);
  EXPECT_NE(reader_.pb().token(), first) << "signed in afresh";
}

}  // namespace
}  // namespace quellhaven::store
