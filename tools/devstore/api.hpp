// The store's REST routes: sign-in on the auth collection, record list/view/create/update/
// delete on the record collection, a health route, and the fault switches' admin route.
// Answers and error bodies have the shapes PocketBase clients expect.
#pragma once

#include "account.hpp"
#include "faults.hpp"
#include "base/logger.hpp"
#include "http/message.hpp"
#include "record.hpp"
#include "record_table.hpp"
#include "request_windows.hpp"
#include "write_steps.hpp"
#include "sqlite_worker.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>

namespace quellhaven::devstore {

// Largest request body read.
inline constexpr std::int64_t kMaxBodyBytes = 8 << 20;

// The admin route of the fault switches; only loopback clients may use it.
inline constexpr std::string_view kFaultsPath = "/_devstore/faults";
// What the record lists have cost so far (GET, loopback only): {"lists":N,"rows_touched":M}.
inline constexpr std::string_view kListCostPath = "/_devstore/list-cost";

struct ApiOptions {
  // POST /api/batch, off by default as in PocketBase (403 "Batch requests are not allowed.").
  bool batch = false;
  std::size_t batchMaxRequests = 50;
  // PocketBase's default rate limits per client address, off by default as there; superusers
  // are exempt: sign-in 2 per 3 s, create 20 per 5 s, batch 3 per 1 s, the rest 300 per 10 s.
  // Past one: 429 "Too Many Requests.".
  bool rateLimits = false;
  // PocketBase's throttle of filtered lists that find nothing: a caller that is no superuser,
  // on a collection whose list rule is not empty, finding nothing more than 3 times in 3 s,
  // waits a random 0 to 500 ms.
  bool listThrottle = false;
};

// Who can sign in: the auth collection's account, and a superuser when there is one.
struct Accounts {
  const Account& service;
  const Account* superuser = nullptr;
};

// PocketBase's answer when a route's rule is null and the caller is no superuser.
inline constexpr std::string_view kSuperusersOnly = "Only superusers can perform this action.";

class Api {
 public:
  // Every reference must outlive the Api and all requests in flight. A token the store does
  // not honour makes its request a guest's: record routes never answer 401, the collection's
  // rules decide (see the routes below).
  Api(RecordTable& table, SqliteWorker& database, Accounts accounts, Faults& faults, base::Logger& log,
      ApiOptions options = {});

  // Answers one request. Never throws for bad input; database failures answer 500.
  // Safe from any number of coroutines at once.
  boost::asio::awaitable<http::Response> handle(http::Request& request);

 private:
  boost::asio::awaitable<http::Response> route(http::Request& request);
  boost::asio::awaitable<http::Response> faultsRoute(http::Request& request);
  boost::asio::awaitable<http::Response> signIn(http::Request& request, const Account* account);
  http::Response refresh(const http::Request& request, const Account* account);
  boost::asio::awaitable<http::Response> list(const http::Request& request);
  boost::asio::awaitable<http::Response> view(const http::Request& request, const std::string& id);
  boost::asio::awaitable<http::Response> create(http::Request& request);
  boost::asio::awaitable<http::Response> update(http::Request& request, const std::string& id);
  boost::asio::awaitable<http::Response> remove(const http::Request& request, const std::string& id);
  boost::asio::awaitable<http::Response> batch(http::Request& request);
  // Carries out one planned write on the database writer.
  boost::asio::awaitable<http::Response> applyOne(WriteStep step, std::string_view what);
  FieldSelection selectionOf(const http::Request& request) const;
  // The rate limit rule a request falls under, when the limits are on and it is over it.
  std::optional<http::Response> overRateLimit(const http::Request& request, const Caller& caller);

  // The caller of a request: the account or superuser its token names, or a guest.
  Caller callerOf(const http::Request& request) const;
  http::Response recordAnswer(const Record& record, const http::Request& request) const;

  RecordTable& table_;
  SqliteWorker& database_;
  Accounts accounts_;
  Faults& faults_;
  base::Logger& log_;
  ApiOptions options_;
  RequestWindows windows_;
  CollectionInfo collection_;
};

// The error body {"data":{...},"message":...,"status":N}; `data` is already-encoded JSON.
http::Response apiError(unsigned status, std::string_view message, std::string_view data = "{}");

// An answer as a response: JSON with a trailing newline, or an empty 204.
http::Response answerResponse(const Answer& answer);

// The standard message of an error status ("The requested resource wasn't found." for 404).
std::string_view defaultMessage(unsigned status);

}  // namespace quellhaven::devstore
