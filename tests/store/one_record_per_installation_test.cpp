// Against PocketBase itself (client ids, duplicates refused): however an installation's
// reports repeat, race or arrive out of order, the store ends with one record for it, carrying
// the last final status.
#include "store/record_writes.hpp"

#include "support/coro.hpp"
#include "support/pocketbase_server.hpp"
#include "support/store_under_test.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace quellhaven::store {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Error and ExitCode are filled in for "failed" alone; a report of another status keeps whatever
// defaults TelemetryOut gives them.
TelemetryOut report(const std::string& randomID, const std::string& status) {
  TelemetryOut out;
  out.RandomID = randomID;
  out.Type = "lxc";
  out.NSAPP = "nginx";
  out.Status = status;
  if (status == "failed") {
    out.Error = "boom";
    out.ExitCode = 1;
  }
  return out;
}

class OnePerInstallationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server is shared, so records left by an earlier test have to go before this one counts
    // its own.
    pb_.clearRecords();
    client_.connect(testing::StoreUnderTest::settingsFor(pb_), 5s);
  }
  void TearDown() override { client_.disconnect(); }

  // Sends `statuses` for `randomID` one after another, or all at once.
  void send(const std::string& randomID, const std::vector<std::string>& statuses, bool together) {
    // Each report is stored before the next one starts, so the order of the list is the order of
    // arrival.
    if (!together) {
      for (const std::string& status : statuses) {
        auto stored = client_.run(UpsertTelemetry(client_.pb(), ids_, base::Context::background(), report(randomID, status)));
        ASSERT_TRUE(stored && *stored) << status << ": " << (stored ? stored->error().message : "did not finish");
      }
      return;
    }
    // Both are shared with the completion handlers, which may outlive this call if the wait below
    // gives up early.
    auto pending = std::make_shared<std::size_t>(statuses.size());
    auto failures = std::make_shared<std::vector<std::string>>();
    for (const std::string& status : statuses) {
      asio::co_spawn(client_.io(), UpsertTelemetry(client_.pb(), ids_, base::Context::background(), report(randomID, status)),
                     [pending, failures](std::exception_ptr, base::Result<StoredRecord> stored) {
                       if (!stored) failures->push_back(stored.error().message);
                       --*pending;
                     });
    }
    // The counter comes as a parameter because the coroutine frame keeps its own copy of it; a
    // capture would live in the temporary lambda object instead.
    auto done = client_.run([](std::shared_ptr<std::size_t> left) -> asio::awaitable<bool> {
      asio::steady_timer tick(co_await asio::this_coro::executor);
      while (*left > 0) {
        tick.expires_after(5ms);
        co_await tick.async_wait(asio::use_awaitable);
      }
      co_return true;
    }(pending));
    ASSERT_TRUE(done);
    // The message is built only when the expectation fails, so front() is not called on an empty
    // vector.
    EXPECT_TRUE(failures->empty()) << failures->front();
  }

  // The records of `randomID`: their statuses.
  std::vector<std::string> statusesOf(const std::string& randomID) {
    std::vector<std::string> statuses;
    for (const auto& item : pb_.listRecords("random_id=" + testing::filterLiteral(randomID))) {
      statuses.emplace_back(item.at("status").as_string());
    }
    return statuses;
  }

  testing::PocketBaseServer& pb_ = testing::PocketBaseServer::shared();
  testing::CapturingLog log_;
  testing::StoreUnderTest client_;
  RecordIds ids_{log_.logger()};
};

// "final-first" needs a late "installing" to leave "failed" in place, while "two-finals" needs a
// later final status to replace an earlier one. In "racing" the order is open, but both final
// reports say "failed", so the end is the same whichever comes last.
TEST_F(OnePerInstallationTest, RepeatsRacesAndLateReportsLeaveOneRecord) {
  struct Case {
    const char* randomID;
    std::vector<std::string> statuses;
    bool together;
    const char* last;  // the status the one record ends with
  } cases[] = {
      {"repeated", {"installing", "installing", "installing", "installing", "failed"}, false, "failed"},
      {"final-first", {"failed", "installing"}, false, "failed"},
      {"two-finals", {"installing", "sucess", "failed"}, false, "failed"},
      {"final-only", {"sucess"}, false, "sucess"},
      {"racing", {"installing", "installing", "installing", "installing", "installing", "failed", "failed"}, true,
       "failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.randomID);
    send(c.randomID, c.statuses, c.together);
    // Comparing with a list of one checks the count and the status together: a second record for
    // the same id fails here even if its status is right.
    EXPECT_EQ(statusesOf(c.randomID), std::vector<std::string>{c.last});
  }
  EXPECT_EQ(log_.text().find("WARN"), std::string::npos) << log_.text();
}

}  // namespace
}  // namespace quellhaven::store
