// The window read against PocketBase, which pages by OFFSET, counts with a COUNT per list
// unless told to skip it and keeps equal creation times in no fixed order: every record of the
// window once, however many share a millisecond and whatever is written during the read; the
// newest records up to the limit; the store's work about the window once.
#include "store/window_read.hpp"

#include "store/record_queries.hpp"

#include "store/record_writes.hpp"
#include "support/coro.hpp"
#include "support/pocketbase_server.hpp"
#include "support/store_under_test.hpp"

#include <boost/json/object.hpp>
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

constexpr std::string_view kAllTime = "2000-01-01 00:00:00.000Z";
const std::string kListPath = std::string("GET /api/collections/") + testing::PocketBaseServer::kCollection + "/records";

class WindowReadTest : public ::testing::Test {
 protected:
  // The store holding just `seeded` records, the newest now, spread over `span`; new clients.
  void startStore(std::int64_t seeded, std::chrono::seconds span) {
    pb_.clearRecords();
    pb_.seed(seeded, span);
    reader_.connect(settings(), 10s);
    writer_.connect(settings(), 10s);
  }
  void TearDown() override {
    reader_.disconnect();
    writer_.disconnect();
  }

  PBSettings settings() const { return testing::StoreUnderTest::settingsFor(pb_); }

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
      auto listed = reader_.run(FetchRecordsPaginated(reader_.pb(), base::Context::background(), page, 1000, {}));
      EXPECT_TRUE(listed && *listed);
      if (!listed || !*listed || (*listed)->Records.empty()) break;
      for (const auto& record : (*listed)->Records) ids.push_back(record.RandomID);
    }
    if (static_cast<std::int64_t>(ids.size()) > count) ids.resize(static_cast<std::size_t>(count));
    return ids;
  }

  testing::PocketBaseServer& pb_ = testing::PocketBaseServer::shared();
  testing::CapturingLog log_;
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
// per thousand records: no OFFSET (every list asks for its first page), one COUNT (every list
// but one skips the total), each record handed over about once.
TEST_F(WindowReadTest, TheStoreWorksThroughTheWindowOnce) {
  constexpr std::int64_t kRecords = 20'000;
  startStore(kRecords, std::chrono::seconds(20h));
  // A first read signs in, so only the lists of the read itself are counted.
  (void)read(1);
  pb_.proxy().resetCounts();
  auto got = read(50'000);
  EXPECT_EQ(got.outcome.Read, kRecords);
  EXPECT_EQ(got.seen.size(), static_cast<std::size_t>(kRecords));
  EXPECT_LE(pb_.proxy().itemsListed(), kRecords + 100) << "records listed";
  std::size_t lists = 0, counted = 0;
  for (const auto& request : pb_.proxy().requests()) {
    if (!(request.method + " " + request.target).starts_with(kListPath + "?")) continue;
    ++lists;
    EXPECT_NE(request.target.find("&page=1&"), std::string::npos) << "an OFFSET: " << request.target;
    if (request.target.find("skipTotal=1") == std::string::npos) ++counted;
  }
  EXPECT_LE(counted, 1u) << "lists with a COUNT";
  EXPECT_LE(lists, static_cast<std::size_t>(kRecords / 1000 + 16 + 2)) << "list requests";
  EXPECT_EQ(lists, pb_.proxy().requests().size()) << "every request of the read a list";
}

// A token the store stops honouring (here: expired at the store while the client's clock
// stands still) makes a rule-bound collection list nothing, as for a guest. The read asks the
// store whether the token still holds, signs in afresh and reads the window, not an empty one.
TEST_F(WindowReadTest, AnEmptyWindowFromATokenNoLongerHonouredIsReadAgain) {
  // PocketBase's shortest token lifetime; the collection's own is put back at the end.
  constexpr auto kTokenTtl = 10s;
  auto collection = pb_.admin(verb::get, std::string("/api/collections/") + testing::PocketBaseServer::kAuthCollection);
  ASSERT_EQ(collection.status, 200u) << collection.body;
  const std::chrono::seconds ownTtl(collection.json.at("authToken").at("duration").to_number<std::int64_t>());
  struct PutBack {
    testing::PocketBaseServer& pb;
    std::chrono::seconds ttl;
    ~PutBack() { pb.setTokenTtl(ttl); }
  } putBack{pb_, ownTtl};
  pb_.setTokenTtl(kTokenTtl);

  startStore(50, std::chrono::seconds(20h));
  const auto frozen = std::chrono::steady_clock::now();
  reader_.connect(settings(), 10s, [frozen] { return frozen; });
  EXPECT_EQ(read(500).outcome.Read, 50);
  const std::string first = reader_.pb().token();
  // The token's "exp" is in whole seconds from its sign-in, before the first read.
  std::this_thread::sleep_for(kTokenTtl + 1500ms);
  auto got = read(500);
  EXPECT_EQ(got.outcome.Read, 50);
  EXPECT_EQ(got.outcome.Total, 50);
  EXPECT_NE(reader_.pb().token(), first) << "signed in afresh";
}

// A range of whole pages ends with its last record, not with an empty list (which PocketBase
// answers slowly when several come within seconds); the cut says whether records were left.
TEST_F(WindowReadTest, ARangeOfWholePagesEndsWithoutAnEmptyList) {
  const struct {
    std::int64_t seeded, limit;
    std::size_t lists;
    bool cut;
  } cases[] = {
      {2000, 100000, 2, false}, {2000, 2000, 2, false}, {2000, 1000, 1, true}, {2001, 2000, 2, true},
      {1500, 100000, 2, false}, {0, 100000, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} records, limit {}", c.seeded, c.limit));
    startStore(c.seeded, std::chrono::seconds(2h));
    // The sign-in and any token check come before the counted requests.
    (void)reader_.run(fetchOldestCreatedSince(reader_.pb(), base::Context::background(), std::string(kAllTime)));
    pb_.proxy().resetCounts();
    std::int64_t handed = 0;
    auto outcome = reader_.run(forEachRecordCreatedBetween(reader_.pb(), base::Context::background(),
                                                           std::string(kAllTime), "", c.limit,
                                                           [&](WindowPage& page) { handed += static_cast<std::int64_t>(page.Records.size()); }),
                               30s);
    ASSERT_TRUE(outcome && *outcome);
    EXPECT_EQ((*outcome)->Read, std::min(c.seeded, c.limit));
    EXPECT_EQ(handed, (*outcome)->Read);
    EXPECT_EQ((*outcome)->Cut, c.cut);
    EXPECT_EQ(pb_.proxy().count(kListPath), c.lists) << "list requests";
    TearDown();
  }
}

}  // namespace
}  // namespace quellhaven::store
