// DevStore: the whole development store — database, account, routes and HTTP server — running
// on threads of its own. The executable wraps one; tests start one in-process on port 0.
#pragma once

#include "faults.hpp"
#include "base/error.hpp"
#include "base/logger.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace quellhaven::devstore {

// Seed records one start may add at most.
inline constexpr std::int64_t kMaxSeedRecords = 10'000'000;

// The collections file operators import into PocketBase (deploy/pocketbase/collections.json).
std::string defaultCollectionsPath();

struct DevStoreOptions {
  // "host:port"; port 0 picks a free port.
  std::string listen = "127.0.0.1:8090";
  // SQLite file (created when missing) or ":memory:" for a store that forgets everything.
  std::string database = ":memory:";
  std::string authCollection = "_dev_telemetry_service";
  std::string collection = "_dev_telemetry_data";
  // PocketBase's collection export holding both collections (see collections.hpp).
  std::string collectionsPath = defaultCollectionsPath();
  // The one account of the auth collection, which signs in by its email. The password is
  // required.
  std::string identity = "service@quellhaven.local";
  std::string password;
  // The account's token lifetime; nullopt: the auth collection's own.
  std::optional<std::chrono::seconds> tokenTtl;
  // A superuser (of "_superusers") who passes every rule; none while the password is empty.
  std::string superuserIdentity = "admin@quellhaven.local";
  std::string superuserPassword;
  // POST /api/batch, off unless asked for (as in PocketBase), at most this many writes each.
  bool batch = false;
  std::size_t batchMaxRequests = 50;
  // PocketBase's default rate limits and its throttle of empty filtered lists (see api.hpp),
  // both off unless asked for.
  bool rateLimits = false;
  bool listThrottle = false;
  // Fault switches in force from the start.
  FaultSettings faults;
  // Threads that run the HTTP side (the database has threads of its own).
  int ioThreads = 1;
  // Reader connections besides the writer, for a database file.
  int databaseReaders = 2;
  // Varied records added at start, newest now, spread evenly over the `seedSpan` before
  // (see seed.hpp): a quick way to a large window for tests and benchmarks.
  std::int64_t seedRecords = 0;
  std::chrono::seconds seedSpan{std::chrono::hours(24 * 7)};
};

class DevStore {
 public:
  // Starts nothing yet. `log` must outlive the store; it never receives passwords or tokens.
  DevStore(DevStoreOptions options, base::Logger& log);
  // Stops the store if it still runs.
  ~DevStore();

  DevStore(const DevStore&) = delete;
  DevStore& operator=(const DevStore&) = delete;

  // Checks the options, loads the collections, opens the database, binds the listen address and
  // starts serving. Returns the bound endpoint. Fails (and leaves nothing running) when the
  // password is empty, the identity is not an email, a collection name is not a plain identifier, the collections or database
  // cannot be loaded, or the address cannot be bound. Call once.
  base::Result<boost::asio::ip::tcp::endpoint> start();

  // Stops serving: the listening socket and every open connection are closed, so clients see
  // refused or closed connections, and the threads are joined. Requests in flight get no
  // answer. Safe to call twice; not from a request handler.
  void stop();

  // "http://<address>:<port>" of the running store.
  std::string baseUrl() const;
  boost::asio::ip::tcp::endpoint endpoint() const;

  // The fault switches, changeable while the store runs.
  Faults& faults();

  const DevStoreOptions& options() const;

 private:
  struct Running;

  DevStoreOptions options_;
  base::Logger& log_;
  Faults faults_;
  boost::asio::ip::tcp::endpoint endpoint_;
  std::unique_ptr<Running> running_;
};

}  // namespace quellhaven::devstore
