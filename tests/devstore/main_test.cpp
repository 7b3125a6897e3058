// The devstore executable as a process: refuses to start without a password, serves the API
// on the address it announces, and ends cleanly on SIGTERM.
#include "devstore/store_client.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <regex>

namespace quellhaven::devstore {
namespace {

using namespace std::chrono_literals;
using quellhaven::testing::ChildProcess;
using verb = boost::beast::http::verb;

// No password reaches the process by flag or variable, so it has to give up by itself: the test
// wants exit code 1 within five seconds and a message that mentions the password.
TEST(DevStoreMainTest, RefusesToStartWithoutPassword) {
  ChildProcess store(QH_DEVSTORE_BINARY, {"--listen", "127.0.0.1:0"}, {});
  EXPECT_EQ(store.waitExit(5s), 1);
  EXPECT_NE(store.output().find("password"), std::string::npos) << store.output();
}

TEST(DevStoreMainTest, ServesAndStopsOnSignal) {
  // The number is chosen before the child starts because the test needs it twice: to match the
  // announced address and to connect.
  unsigned short port = quellhaven::testing::freeLoopbackPort();
  ChildProcess store(QH_DEVSTORE_BINARY, {"--listen", "127.0.0.1:" + std::to_string(port), "--identity", "svc@example.com"},
                     {{"DEVSTORE_PASSWORD", "process-secret"}});
  // The announcement is the sign that the port accepts connections, so no request goes out before
  // it.
  ASSERT_TRUE(store.waitForOutput("devstore listening on", 5s)) << store.output();
  // The space after the port ends the match there: with port 4512, an announced 45123 would not
  // pass.
  EXPECT_TRUE(std::regex_search(store.output(), std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} devstore listening on http://127\.0\.0\.1:)" +
                                                           std::to_string(port) + " ")))
      << store.output();

  boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::make_address("127.0.0.1"), port);
  auto signedIn = testing::exchange(endpoint, verb::post, "/api/collections/_dev_telemetry_service/auth-with-password",
                                    R"({"identity":"svc@example.com","password":"process-secret"})");
  ASSERT_TRUE(signedIn.has_value()) << signedIn.error().message;
  ASSERT_EQ(signedIn->status, 200u) << signedIn->body;
  std::string token(signedIn->json.at("token").as_string());
  auto created = testing::exchange(endpoint, verb::post, "/api/collections/_dev_telemetry_data/records",
                                   R"({"random_id":"p1","type":"lxc","nsapp":"a","status":"installing"})", "Bearer " + token);
  ASSERT_TRUE(created.has_value());
  EXPECT_EQ(created->status, 200u) << created->body;

  ::kill(store.pid(), SIGTERM);
  // Exit code 0 means the signal was handled; a process killed by SIGTERM has no normal exit code.
  EXPECT_EQ(store.waitExit(5s), 0) << store.output();
  // Looked at after the exit, so the output includes the shutdown. By then the password and the
  // token have both been used in requests and could have been logged.
  EXPECT_EQ(store.output().find("process-secret"), std::string::npos);
  EXPECT_EQ(store.output().find(token), std::string::npos);
}

}  // namespace
}  // namespace quellhaven::devstore
