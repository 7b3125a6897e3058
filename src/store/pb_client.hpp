// PBClient: the one component that talks to the PocketBase store. Holds the base URL, the
// collection names, the service account and its cached sign-in token; every store request goes
// out through sendAuthorized. Safe from any thread.
#pragma once

#include "base/context.hpp"
#include "base/error.hpp"
#include "store/http_client.hpp"
#include "store/store_observer.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace quellhaven::store {

// Where the store is and who the service signs in as (PB_URL, PB_AUTH_COLLECTION,
// PB_IDENTITY, PB_PASSWORD, PB_TARGET_COLLECTION).
struct PBSettings {
  std::string BaseURL;
  std::string AuthCollection;
  std::string Identity;
  std::string Password;  // never logged
  std::string TargetCollection;
};

class PBClient {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // Sends nothing; a malformed base URL shows later as failing requests. `http` is built on
  // the same base URL and must outlive the client; `clock` gives "now" for the token's expiry
  // (steady_clock::now when empty).
  PBClient(PBSettings settings, HttpClient& http, Clock clock);
  ~PBClient();

  // Sends `request` with "Authorization: Bearer <token>" as its first header, signing in
  // first when the cached token is not fresh (as ensureAuth does). An answer 401 or 403 (not
  // to a batch, whose 403 means batches are off), or a
  // create refused as a guest's (400 "Failed to create record." without field errors), means
  // the store no longer honours the token: it is dropped (unless another caller has replaced
  // it meanwhile), a fresh one obtained and the request sent once more; the store carried out
  // nothing it refused, so nothing is written twice. Errors: a sign-in's error (nothing then
  // sent), or the HTTP client's error; any other status is a success. The context is read at
  // the call, so it need not outlive the returned awaitable.
  boost::asio::awaitable<base::Result<HttpResponse>> sendAuthorized(const base::Context& context,
                                                                    HttpRequest request);

  // Succeeds at once while the cached token is fresh; otherwise waits for a sign-in. A token
  // is fresh for 49 minutes after the sign-in that brought it, and when it is a JWT whose
  // "exp" comes earlier, until the smaller of one minute and a tenth of its lifetime before
  // that. One sign-in runs for any number of concurrent callers, to its own end (bounded by
  // the HTTP client's request time-out, or 10 s when that is zero), whoever stops waiting for
  // it; each caller waits until the context's deadline ("pocketbase auth: timeout waiting for
  // another sign-in", code timeout) or its own cancellation (operation_aborted). Errors of the
  // sign-in, shared by all who waited for it: the HTTP client's error, "pocketbase auth
  // failed: <status>: <body>", "pocketbase auth token missing", or the decoder's error. A
  // failed sign-in leaves the cached token as it was. The context is copied at the call.
  boost::asio::awaitable<base::Result<void>> ensureAuth(const base::Context& context);

  // Whether the store still honours the cached token, as the auth collection's auth-refresh
  // tells (401 when it does not). A rule-bound collection answers a token it no longer honours
  // as it answers a guest, an empty list among them; a caller that got an empty list asks here.
  // A token not honoured is dropped, so the next request signs in afresh. Any other answer,
  // a failure, or no token at all counts as honoured: this is a check, not a sign-in.
  boost::asio::awaitable<bool> tokenHonoured(const base::Context& context);

  // Whether the store answers at all: PocketBase's GET /api/health, sent without a token (it
  // needs none) and not told to the observer. Errors: "pocketbase health: " and the HTTP
  // client's error, or the status line of an answer that is not 2xx.
  boost::asio::awaitable<base::Result<void>> checkHealth(const base::Context& context);

  // Until when the store asked to be left alone: the latest time an answer's Retry-After named
  // (time_point{} when none did). Safe from any thread.
  std::chrono::steady_clock::time_point notBefore() const;

  // A copy of the current token ("" before the first sign-in).
  std::string token() const;

  const std::string& baseURL() const { return baseURL_; }
  const std::string& authCollection() const { return authCollection_; }
  const std::string& targetCollection() const { return targetColl_; }
  // "<base>/api/collections/<target>/records"
  std::string recordsAddress() const;
  // "/api/collections/<target>/records": the records address as an HttpRequest target (the
  // HTTP client puts its base URL in front). Built once, at construction.
  const std::string& recordsPath() const { return recordsPath_; }
  // The HTTP client's first loop, where the client starts work of its own (a sign-in).
  boost::asio::any_io_executor executor() const;

  // Who hears of each exchange with the store and each sign-in (null: nobody); the token
  // check of tokenHonoured is not told. Set before the first request.
  void setObserver(std::shared_ptr<StoreObserver> observer) { observer_ = std::move(observer); }

 private:
  struct AuthState;
  struct SignIn;

  // The fresh token, after waiting for a sign-in when there is none.
  boost::asio::awaitable<base::Result<std::string>> freshToken(base::Context context);
  boost::asio::awaitable<base::Result<void>> authorize(base::Context context);
  boost::asio::awaitable<base::Result<HttpResponse>> sendWithToken(base::Context context, HttpRequest request);
  // The HTTP client's send, timed for the observer when there is one.
  boost::asio::awaitable<base::Result<HttpResponse>> send(const base::Context& context, HttpRequest request);
  // Starts the sign-in that `signIn` stands for, on the HTTP client's executor.
  void launch(std::shared_ptr<SignIn> signIn);
  static boost::asio::awaitable<void> runSignIn(std::shared_ptr<AuthState> auth, std::shared_ptr<SignIn> signIn,
                                                boost::asio::awaitable<base::Result<HttpResponse>> exchange,
                                                Clock clock, std::shared_ptr<StoreObserver> observer);
  // The outcome of `signIn`, or a time-out at `deadline`, or operation_aborted when cancelled.
  boost::asio::awaitable<base::Result<std::string>> waitFor(std::shared_ptr<SignIn> signIn,
                                                            std::chrono::steady_clock::time_point deadline);
  // Keeps the later of the wait asked for now and the one asked for before.
  void noteRetryAfter(std::chrono::seconds wait);
  // Drops `used` when it is still the cached token.
  void forget(const std::string& used);

  std::string baseURL_;
  std::string authCollection_;
  std::string identity_;
  std::string password_;
  std::string targetColl_;
  std::string recordsPath_;
  HttpClient& http_;
  Clock clock_;
  std::shared_ptr<AuthState> auth_;
  std::shared_ptr<StoreObserver> observer_;
  std::atomic<std::chrono::steady_clock::rep> notBefore_{0};
};

// The sign-in and record addresses are built on the base URL with trailing slashes removed.
std::string trimTrailingSlashes(std::string_view url);

}  // namespace quellhaven::store
