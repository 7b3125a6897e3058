// The listing walked by key against PocketBase, which keeps equal creation times in no fixed
// order: every matching record once, newest first as the listing orders them, up to the limit,
// with one count and no offsets, whatever is written meanwhile.
#include "store/listing_walk.hpp"

#include "store/record_writes.hpp"
#include "support/coro.hpp"
#include "support/pocketbase_server.hpp"
#include "support/store_under_test.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>

namespace quellhaven::store {
namespace {

using namespace std::chrono_literals;

const std::string kListPath = std::string("/api/collections/") + testing::PocketBaseServer::kCollection + "/records";

class ListingWalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pb_.clearRecords();
    reader_.connect(testing::StoreUnderTest::settingsFor(pb_), 10s);
    writer_.connect(testing::StoreUnderTest::settingsFor(pb_), 10s);
  }
  void TearDown() override {
    pb_.proxy().set({});
    reader_.disconnect();
    writer_.disconnect();
  }

  void storeNew(const std::string& randomID, const std::string& status) {
    TelemetryOut out;
    out.RandomID = randomID;
    out.Type = "lxc";
    out.NSAPP = "written-during-the-walk";
    out.Status = status;
    auto stored = writer_.run(UpsertTelemetry(writer_.pb(), ids_, base::Context::background(), out));
    ASSERT_TRUE(stored && *stored) << randomID;
  }

  struct Walked {
    std::vector<std::string> order;  // random ids as handed on
    std::int64_t total = -1;
    std::size_t pages = 0;
    std::string error;
  };
  Walked walk(const RecordConditions& conditions, std::int64_t limit, std::function<void()> betweenPages = {}) {
    Walked got;
    ListingWalk walk(reader_.pb(), conditions, limit);
    for (int guard = 0; guard < 1000; ++guard) {
      auto page = reader_.run(walk.next(base::Context::background().withTimeout(10s)), 20s);
      if (!page) {
        got.error = "did not finish";
        break;
      }
      if (!*page) {
        got.error = (*page).error().message;
        break;
      }
      if ((*page)->empty()) break;
      ++got.pages;
      for (const auto& record : **page) got.order.push_back(record.RandomID);
      if (betweenPages) betweenPages();
    }
    got.total = walk.total();
    EXPECT_EQ(walk.read(), static_cast<std::int64_t>(got.order.size()));
    return got;
  }

  // The random ids of the records matching `filter` in the listing's order, from the store.
  std::vector<std::string> expected(const std::string& filter, std::size_t limit = SIZE_MAX) {
    std::vector<std::string> ids;
    for (const auto& record : pb_.listRecords(filter)) {
      if (ids.size() == limit) break;
      ids.push_back(std::string(record.at("random_id").as_string()));
    }
    return ids;
  }

  testing::PocketBaseServer& pb_ = testing::PocketBaseServer::shared();
  testing::CapturingLog log_;
  testing::StoreUnderTest reader_, writer_;
  RecordIds ids_{log_.logger()};
};

// 2,500 records, most sharing their millisecond with others: the walk hands each matching one
// on once, in the listing's order, with one count and no page numbers past the first; records
// written during the walk are not part of it.
TEST_F(ListingWalkTest, EveryMatchingRecordOnceInTheListingsOrder) {
  pb_.seed(2500, 2s);
  struct Case {
    RecordConditions conditions;
    std::string filter;  // the same condition as PocketBase reads it
    std::int64_t limit;
  } cases[] = {
      {{}, "", 100000},
      {{.Status = "failed"}, "status='failed'", 100000},
      {{.Status = "sucess", .OS = "debian"}, "status='sucess'&&os_type='debian'", 100000},
      {{}, "", 1000},
      {{}, "", 1001},
      {{}, "", 1},
      {{.RandomID = "seed-00000007"}, "random_id='seed-00000007'", 100000},
      {{.RandomID = "no such installation"}, "random_id='no such installation'", 100000},
  };
  // The records each walk writes stay for the next, which must then list them too.
  int written = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("filter '{}', limit {}", c.filter, c.limit));
    const auto all = expected(c.filter);
    const auto want = expected(c.filter, static_cast<std::size_t>(c.limit));
    pb_.proxy().resetCounts();
    auto got = walk(c.conditions, c.limit, [&] {
      for (int i = 0; i < 3; ++i) storeNew(fmt::format("new-{}", written++), "installing");
    });
    EXPECT_EQ(got.error, "");
    EXPECT_EQ(got.total, static_cast<std::int64_t>(all.size()));
    // Ties in created are ordered by id both ways, so the order is the store's own.
    EXPECT_EQ(got.order, want);
    std::size_t counted = 0;
    for (const auto& request : pb_.proxy().requests()) {
      // The writer's lookups pass the same proxy; the walk's lists are the sorted ones.
      if (request.method != "GET" || !request.target.starts_with(kListPath + "?sort=")) continue;
      EXPECT_NE(request.target.find("&page=1&"), std::string::npos) << "an offset: " << request.target;
      if (request.target.find("skipTotal=1") == std::string::npos) ++counted;
    }
    EXPECT_EQ(counted, 1u) << "lists that count";
  }
  EXPECT_GT(written, 0);
}

// A page the store fails ends the walk with the error; the pages before it were handed on.
TEST_F(ListingWalkTest, AFailedPageEndsTheWalkWithItsError) {
  pb_.seed(2100, 2s);
  ListingWalk walk(reader_.pb(), {}, 100000);
  auto first = reader_.run(walk.next(base::Context::background().withTimeout(10s)), 20s);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->size(), 1000u);
  pb_.proxy().set(testing::FaultSettings{0, 503, false});
  auto second = reader_.run(walk.next(base::Context::background().withTimeout(10s)), 20s);
  ASSERT_TRUE(second);
  ASSERT_FALSE(*second);
  EXPECT_NE((*second).error().message.find("503"), std::string::npos) << (*second).error().message;
  pb_.proxy().set({});
  auto after = reader_.run(walk.next(base::Context::background().withTimeout(10s)), 20s);
  ASSERT_TRUE(after && *after);
  EXPECT_TRUE((*after)->empty()) << "the walk is over";
}

}  // namespace
}  // namespace quellhaven::store
