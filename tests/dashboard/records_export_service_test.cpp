// /api/records.csv through the service against PocketBase: every record the filters match,
// across the store's pages, in the listing's order; the table's zone named for the page; the
// answers for other methods and a failing store.
#include "store/telemetry.hpp"
#include "support/in_process_service.hpp"
#include "support/pocketbase_server.hpp"
#include "support/raw_client.hpp"
#include "support/time_zone.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

namespace quellhaven::dashboard {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using namespace std::chrono_literals;

// Drives a running dashboard service over raw HTTP, with PocketBase behind it, and compares the
// CSV export with what the store lists for the same condition. A test seeds records, sends a
// request through send(), and takes the body apart with lines() and apps() to set it against
// storedApps(). The store is one server shared by the tests and reached through a proxy that can
// inject faults, so records and faults would carry over from test to test. SetUp therefore empties
// the store before it starts the service, and TearDown resets the proxy.
class RecordsExportServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_.clearRecords();
    ASSERT_TRUE(service_.start(testing::configFrom(store_.serviceEnv())));
  }
  // Runs even when an ASSERT ended the test early, so a fault set halfway through does not outlive
  // its test.
  void TearDown() override { store_.proxy().set({}); }

  testing::RawResponse send(const std::string& method, const std::string& target) {
    asio::io_context io;
    auto result = testing::runFor(io, testing::exchange(service_.endpoint(), testing::requestText(method, target),
                                                        method == "HEAD"),
                                  30s);
    // There are two ways to have no answer: the outer optional is empty, or the result inside it
    // holds an error. The caller still gets a default response to run its checks on; the failure
    // reported here is what fails the test.
    if (!result || !*result) {
      ADD_FAILURE() << "no answer from " << method << " " << target;
      return {};
    }
    return result->value();
  }

  static std::vector<std::string> lines(const std::string& body) {
    std::vector<std::string> out;
    std::istringstream in(body);
    // getline gives the same lines with or without a final line end, which is why the test checks
    // the end of the body separately. A line break inside a quoted cell would be split here.
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  // The first cell (the application) of each record line.
  static std::vector<std::string> apps(const std::vector<std::string>& csv) {
    std::vector<std::string> out;
    // Starts at 1 to pass over the header. Cutting at the first comma works only for names that
    // the export did not have to quote.
    for (std::size_t i = 1; i < csv.size(); ++i) out.push_back(csv[i].substr(0, csv[i].find(',')));
    return out;
  }

  std::vector<std::string> storedApps(const std::string& filter) {
    std::vector<std::string> out;
    for (const auto& record : store_.listRecords(filter)) {
      // A record without nsapp counts as an empty name, as an empty first cell does in apps(), so
      // the two lists keep the same length.
      const auto* app = record.as_object().if_contains("nsapp");
      out.emplace_back(app ? std::string(app->as_string()) : std::string());
    }
    return out;
  }

  testing::PocketBaseServer& store_ = testing::PocketBaseServer::shared();
  testing::InProcessService service_;
};

TEST_F(RecordsExportServiceTest, EveryMatchingRecordAcrossTheStoresPagesInTheListingsOrder) {
  store_.seed(2345, std::chrono::seconds(20h));
  // In the filters = is an exact match and ~ means contains. A pair that matches no record still
  // needs a 200 with the header line, and then compares two empty lists.
  const struct {
    const char* query;
    const char* filter;  // the same condition as PocketBase reads it
  } cases[] = {
      {"", ""},
      {"?status=failed", "status='failed'"},
      {"?status=sucess&os=debian", "status='sucess'&&os_type='debian'"},
      {"?random_id=seed-00000042", "random_id='seed-00000042'"},
      {"?app=no%20such%20app", "nsapp~'no such app'"},
  };
  // The pattern must match the whole header value, so a name with the _newest_ part of a shortened
  // export fails. The date is checked by shape only, whatever day the test runs.
  const std::regex fileName(R"(attachment; filename="telemetry_\d{4}-\d{2}-\d{2}\.csv")");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto answer = send("GET", std::string("/api/records.csv") + c.query);
    ASSERT_EQ(answer.result_int(), 200) << answer.body();
    EXPECT_EQ(answer[bhttp::field::content_type], "text/csv; charset=utf-8");
    EXPECT_TRUE(std::regex_match(std::string(answer[bhttp::field::content_disposition]), fileName))
        << answer[bhttp::field::content_disposition];
    EXPECT_EQ(answer[bhttp::field::transfer_encoding], "chunked");
    // Beast reads an absent field as an empty value.
    EXPECT_TRUE(answer["X-Export-Cut"].empty());
    EXPECT_FALSE(answer.body().ends_with("\n")) << "no line end after the last line";
    const auto csv = lines(answer.body());
    ASSERT_FALSE(csv.empty());
    EXPECT_TRUE(csv[0].starts_with("App,Status,")) << csv[0];
    // Vector equality checks count and order too, so a page that is skipped, repeated or out of
    // turn shows up.
    EXPECT_EQ(apps(csv), storedApps(c.filter));
  }
  auto head = send("HEAD", "/api/records.csv");
  EXPECT_EQ(head.result_int(), 200);
  EXPECT_TRUE(head.body().empty());
}

TEST_F(RecordsExportServiceTest, OtherMethodsAndAFailingStore) {
  store_.seed(5, 1h);
  for (const char* method : {"POST", "DELETE", "PUT"}) {
    auto refused = send(method, "/api/records.csv");
    EXPECT_EQ(refused.result_int(), 405) << method;
    EXPECT_EQ(refused.body(), "method not allowed\n") << method;
  }
  store_.proxy().set(testing::FaultSettings{0, 503, false});
  auto failed = send("GET", "/api/records.csv?status=failed");
  // The store's 503 is not passed on: the client gets a 500 with a fixed text, and the cause goes
  // to the log, which must not contain the service password.
  EXPECT_EQ(failed.result_int(), 500);
  EXPECT_EQ(failed.body(), "failed to fetch records\n");
  EXPECT_NE(service_.log().text().find("records export failed: "), std::string::npos) << service_.log().text();
  EXPECT_EQ(service_.log().text().find(testing::PocketBaseServer::kServicePassword), std::string::npos);
}

TEST_F(RecordsExportServiceTest, TheListingNamesTheServicesZone) {
  store_.seed(3, 1h);
  {
    testing::ScopedTimeZone zone("America/Havana");
    ASSERT_TRUE(service_.start(testing::configFrom(store_.serviceEnv())));
  }
  // Sent after the zone's scope has closed, so the name comes from the zone in force when the
  // service started.
  EXPECT_EQ(send("GET", "/api/records")["X-Time-Zone"], "America/Havana");
  {
    // A POSIX rule with the same clock as Havana: five hours behind UTC, summer time from the
    // second Sunday of March to the first Sunday of November. It carries no zone name, so the
    // header must be absent or empty.
    testing::ScopedTimeZone zone("CST5CDT,M3.2.0/0,M11.1.0/1");
    ASSERT_TRUE(service_.start(testing::configFrom(store_.serviceEnv())));
  }
  EXPECT_TRUE(send("GET", "/api/records")["X-Time-Zone"].empty()) << "rules have no name a browser knows";
}

}  // namespace
}  // namespace quellhaven::dashboard
