// PocketBaseServer: the real PocketBase (POCKETBASE_BIN, or the pinned one scripts/lib/setup.sh
// installs) started for a test in a temporary data folder on a free loopback port, set up as an
// operator sets it up (superuser upsert, then scripts/pocketbase-setup.py), with a FaultProxy in
// front for what PocketBase cannot play on demand. Past records come from the seeding hook in
// tools/pocketbase/pb_hooks. The server is stopped and its folder removed at the end.
#pragma once

#include "support/fault_proxy.hpp"
#include "support/http_exchange.hpp"
#include "support/process.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/json/array.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace quellhaven::testing {

struct PocketBaseOptions {
  // PocketBase's batch API (off in a new PocketBase).
  bool batch = false;
  // PocketBase's rate limiter with its default rules (off in a new PocketBase).
  bool rateLimits = false;
  // The service account's token lifetime (authToken.duration); nullopt: the collection file's.
  std::optional<std::chrono::seconds> tokenTtl;
};

class PocketBaseServer {
 public:
  static constexpr const char* kAuthCollection = "_dev_telemetry_service";
  static constexpr const char* kCollection = "_dev_telemetry_data";
  static constexpr const char* kServiceIdentity = "service@quellhaven.local";
  static constexpr const char* kServicePassword = "service-password";
  static constexpr const char* kSuperuserEmail = "admin@quellhaven.local";
  static constexpr const char* kSuperuserPassword = "admin-password";

  // Starts and sets up the server; throws std::runtime_error (with PocketBase's output) when it
  // does not come up within 20 s.
  explicit PocketBaseServer(PocketBaseOptions options = {});
  ~PocketBaseServer();
  PocketBaseServer(const PocketBaseServer&) = delete;
  PocketBaseServer& operator=(const PocketBaseServer&) = delete;

  // One server for the whole test binary, started on first use with the default options and
  // stopped when the binary exits. Tests that share it clear the records they depend on and put
  // back any setting they change.
  static PocketBaseServer& shared();

  // The address the service is given: the fault proxy's.
  std::string baseURL() const { return proxy_->baseURL(); }
  boost::asio::ip::tcp::endpoint endpoint() const { return proxy_->endpoint(); }
  // PocketBase itself, past the proxy.
  std::string directURL() const;
  boost::asio::ip::tcp::endpoint directEndpoint() const;
  FaultProxy& proxy() { return *proxy_; }
  // PB_URL (through the proxy), PB_IDENTITY and PB_PASSWORD of the service account.
  std::map<std::string, std::string> serviceEnv() const;
  // "pocketbase version X.Y.Z".
  std::string version() const;

  // An outage: stop() ends the process (SIGTERM, then SIGKILL after 5 s); start() runs it again
  // on the same port and data. pause()/resume() freeze and thaw it (SIGSTOP/SIGCONT): a server
  // that accepts connections and answers nothing.
  void stop();
  void start();
  void pause();
  void resume();
  bool running() const { return process_ != nullptr; }

  // Superuser requests straight to PocketBase (past the proxy). admin() returns the answer;
  // the helpers below fail the test (ADD_FAILURE) when PocketBase refuses.
  Reply admin(boost::beast::http::verb method, const std::string& target, const std::string& body = {});
  void setBatch(bool on);
  void setRateLimits(bool on);
  void setTokenTtl(std::chrono::seconds ttl);
  // Deletes every record of the telemetry collection.
  void clearRecords();
  // Writes `count` varied records, the newest at `end`, spread evenly over `span` before it,
  // random_id `prefix` + 8 digits, each under the id the service derives (see the hook).
  void seed(std::int64_t count, std::chrono::seconds span,
            std::chrono::system_clock::time_point end = std::chrono::system_clock::now(),
            const std::string& prefix = "seed-");
  // Saves the given records (members as the collection's fields; "created" kept as given).
  void importRecords(const boost::json::array& records);
  // Records matching a PocketBase filter (all of them when empty).
  std::int64_t countRecords(const std::string& filter = {});
  // Every record matching `filter`, sorted by `sort`.
  boost::json::array listRecords(const std::string& filter = {}, const std::string& sort = "-created,-id");
  // A token of the service account (a fresh sign-in each call).
  std::string serviceToken();

 private:
  // Everything the constructor does after making the data folder.
  void setUp();
  void launch();
  std::string superuserToken();

  PocketBaseOptions options_;
  std::string dir_;
  unsigned short port_ = 0;
  std::unique_ptr<ChildProcess> process_;
  std::unique_ptr<FaultProxy> proxy_;
  std::string superuserToken_;
};

// A filter text PocketBase reads back as `value`: the value in single quotes, each quote and
// backslash inside escaped (a value ending in a backslash cannot be written).
std::string filterLiteral(const std::string& value);

}  // namespace quellhaven::testing
