// PBClient: the one component that talks to the PocketBase store. Holds the base URL, the
// collection names, the service account and its cached sign-in token; every store request goes
// out through sendAuthorized. Safe from any thread.
#pragma once

#include "base/context.hpp"
#include "base/error.hpp"
#include "store/http_client.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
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
  // first when the cached token is not fresh (as ensureAuth does). Errors: the sign-in's error
  // (nothing then sent), or the HTTP client's error; any status is a success. A fresh token is
  // read without waiting for the sign-in lock. The context is read at the call, so it need
  // not outlive the returned awaitable.
  boost::asio::awaitable<base::Result<HttpResponse>> sendAuthorized(const base::Context& context,
                                                                    HttpRequest request);

  // Succeeds at once while the cached token has more than 60 seconds left; otherwise signs in
  // (one sign-in for any number of concurrent callers). Errors: the HTTP client's error,
  // "pocketbase auth failed: <status>: <body>", "pocketbase auth token missing", or the
  // decoder's error. A failed sign-in leaves the cached token as it was. Waiting for another
  // caller's sign-in is bounded by the context's deadline ("pocketbase auth: timeout waiting
  // for another sign-in") and by cancellation, as is the sign-in request itself. The context
  // is copied at the call.
  boost::asio::awaitable<base::Result<void>> ensureAuth(const base::Context& context);

  // A copy of the current token, taken under the lock ("" before the first sign-in).
  std::string token() const;

  const std::string& baseURL() const { return baseURL_; }
  const std::string& authCollection() const { return authCollection_; }
  const std::string& targetCollection() const { return targetColl_; }
  // "<base>/api/collections/<target>/records"
  std::string recordsAddress() const;
  // "/api/collections/<target>/records": the records address as an HttpRequest target (the
  // HTTP client puts its base URL in front).
  std::string recordsPath() const;

 private:
  struct AuthState;

  // The token when ensureAuth would succeed at once with it, else nothing.
  std::optional<std::string> freshToken() const;
  boost::asio::awaitable<base::Result<void>> signIn(base::Context context);
  boost::asio::awaitable<base::Result<HttpResponse>> signInAndSend(base::Context context, HttpRequest request);

  std::string baseURL_;
  std::string authCollection_;
  std::string identity_;
  std::string password_;
  std::string targetColl_;
  HttpClient& http_;
  Clock clock_;
  std::unique_ptr<AuthState> auth_;
};

// The sign-in and record addresses are built on the base URL with trailing slashes removed.
std::string trimTrailingSlashes(std::string_view url);

}  // namespace quellhaven::store
