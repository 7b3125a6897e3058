// PBClient construction, the cached sign-in of the service account (ensureAuth) and the one
// path every store request takes to carry it (sendAuthorized).
#include "store/pb_client.hpp"
#include "base/timeouts.hpp"

#include "base/json_writer.hpp"
#include "store/answer_text.hpp"
#include "store/json_answer.hpp"
#include "store/token_expiry.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <optional>

namespace quellhaven::store {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using std::chrono::steady_clock;
using std::chrono::system_clock;

namespace {

// The store operation a request is, from its method and address; nullopt for the token check
// (auth-refresh), which is no work of the service's own.
std::optional<StoreOperation> operationOf(const HttpRequest& request) {
  std::string_view target = request.target;
  std::string_view path = target.substr(0, target.find('?'));
  if (path.ends_with("/auth-with-password")) return StoreOperation::signIn;
  if (path.ends_with("/auth-refresh")) return std::nullopt;
  if (path.ends_with("/api/batch")) return StoreOperation::batch;
  switch (request.method) {
    case bhttp::verb::post: return StoreOperation::create;
    case bhttp::verb::patch: return StoreOperation::update;
    case bhttp::verb::get:
      // A search by random_id is the only filter that starts with it.
      return target.find("filter=random_id") != std::string_view::npos ? StoreOperation::lookup
                                                                          : StoreOperation::list;
    default: return std::nullopt;
  }
}

StoreOutcome outcomeOf(const base::Result<HttpResponse>& answer) {
  if (!answer) return StoreOutcome::failed;
  return answer->ok() ? StoreOutcome::success : StoreOutcome::refused;
}

// `exchange`, timed and told to `observer` (which may be null). A free coroutine holding the
// observer by shared pointer: a sign-in may end after the client is gone.
asio::awaitable<base::Result<HttpResponse>> observed(std::shared_ptr<StoreObserver> observer,
                                                     std::optional<StoreOperation> operation,
                                                     asio::awaitable<base::Result<HttpResponse>> exchange) {
  const auto started = steady_clock::now();
  auto answer = co_await std::move(exchange);
  if (observer && operation) observer->storeRequest(*operation, outcomeOf(answer), steady_clock::now() - started);
  co_return answer;
}

}  // namespace

namespace {

// A token is used for at most this long after the sign-in that brought it.
constexpr auto kLocalLifetime = timeouts::kTokenLifetime;
// A token whose own expiry comes sooner is renewed this much before it at most (and never
// more than a tenth of its lifetime before it).
constexpr auto kExpiryMargin = timeouts::kTokenExpiryMargin;
// A sign-in's own bound when the HTTP client has no request time-out.
constexpr auto kDefaultSignInTimeout = timeouts::kSignInDefault;
// At most this much of a refused sign-in's answer goes into the error.
constexpr std::size_t kMaxErrorBodyBytes = 4096;

constexpr std::string_view kWaitTimeout = "pocketbase auth: timeout waiting for another sign-in";

// When a token received at `now` (`wallNow` on the wall clock) stops being reused.
steady_clock::time_point renewalTime(std::string_view token, steady_clock::time_point now,
                                     system_clock::time_point wallNow) {
  auto renewAt = now + kLocalLifetime;
  // An expiry already past by this host's clock says more about the clock than the token:
  // the local rule stands, and a refusal by the store still drops the token.
  if (auto exp = tokenExpiry(token); exp && *exp > wallNow) {
    auto lifetime = std::chrono::duration_cast<steady_clock::duration>(*exp - wallNow);
    auto margin = std::min<steady_clock::duration>(kExpiryMargin, lifetime / 10);
    renewAt = std::min(renewAt, now + lifetime - margin);
  }
  return renewAt;
}

// What a sign-in answer yields: the token, or why there is none.
base::Result<std::string> signInOutcome(const base::Result<HttpResponse>& answer) {
  if (!answer) return answer.error();
  if (!answer->ok()) {
    return base::Error{fmt::format("pocketbase auth failed: {}: {}", answer->statusText(),
                                   answerExcerpt(answer->body, kMaxErrorBodyBytes)),
                       {}};
  }
  auto token = decodeAuthToken(answer->body);
  if (!token) return token.error();
  if (token->empty()) return base::Error{"pocketbase auth token missing", {}};
  return token;
}

// Whether the store did not honour the token it was sent. PocketBase never answers 401 on
// record routes: such a request runs as a guest's. A superusers-only rule then answers 403; a
// rule that admits accounts refuses a guest's create with 400 "Failed to create record." and
// no field errors, which an account's create never gets for its body (its refusals name the
// fields). A guest's list (empty) and update (404) cannot be told from real answers.
bool refusesToken(const HttpRequest& request, const HttpResponse& answer) {
  if (answer.status == 401) return true;
  // PocketBase takes a batch from anyone and runs its items with the caller's rights: its 403
  // ("Batch requests are not allowed.") says batches are switched off, not who is asking.
  if (answer.status == 403) return operationOf(request) != StoreOperation::batch;
  if (request.method != boost::beast::http::verb::post || answer.status != 400) return false;
  auto parsed = parseFirstJsonValue(answer.body);
  const auto* object = parsed ? parsed->if_object() : nullptr;
  if (object == nullptr) return false;
  const auto* message = object->if_contains("message");
  const auto* data = object->if_contains("data");
  return message && *message == "Failed to create record." && data && data->is_object() && data->get_object().empty();
}

// The token goes first, where the store's requests have always carried it.
void addBearer(HttpRequest& request, std::string_view token) {
  // Appended, not formatted: this runs on every store request.
  std::string value;
  value.reserve(7 + token.size());
  value.append("Bearer ").append(token);
  request.headers.emplace(request.headers.begin(), "Authorization", std::move(value));
}

}  // namespace

// One sign-in under way, shared by every caller that needs a token meanwhile.
struct PBClient::SignIn {
  explicit SignIn(const asio::any_io_executor& executor) : finished(executor) {}

  // Closed when the sign-in has ended; a closed channel completes every wait on it at once.
  asio::experimental::concurrent_channel<void(boost::system::error_code)> finished;
  // Set, under AuthState::mu, before `finished` closes.
  std::optional<base::Result<std::string>> outcome;
};

// A token and when it stops being reused; replaced whole, never changed.
struct CachedToken {
  std::string text;
  steady_clock::time_point renewAt;  // the token is reused before this
};

struct PBClient::AuthState {
  // The current token, read by every store request: a reader lock of its own, so that reading
  // never waits for the sign-in lock, and a sign-in replaces the token whole.
  mutable std::shared_mutex currentMu;
  std::shared_ptr<const CachedToken> current;
  // Guards `signIn`; never held across a wait.
  mutable std::mutex mu;
  std::shared_ptr<SignIn> signIn;  // the sign-in under way, if any

  std::shared_ptr<const CachedToken> load() const {
    std::shared_lock lock(currentMu);
    return current;
  }
  void store(std::shared_ptr<const CachedToken> token) {
    std::unique_lock lock(currentMu);
    current.swap(token);
  }
  // The current token when it is still fresh at `now`.
  std::shared_ptr<const CachedToken> fresh(steady_clock::time_point now) const {
    auto token = load();
    if (token && now < token->renewAt) return token;
    return nullptr;
  }
};

std::string trimTrailingSlashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

PBClient::PBClient(PBSettings settings, HttpClient& http, Clock clock)
    : baseURL_(trimTrailingSlashes(settings.BaseURL)),
      authCollection_(std::move(settings.AuthCollection)),
      identity_(std::move(settings.Identity)),
      password_(std::move(settings.Password)),
      targetColl_(std::move(settings.TargetCollection)),
      recordsPath_(fmt::format("/api/collections/{}/records", targetColl_)),
      http_(http),
      clock_(clock ? std::move(clock) : Clock([] { return steady_clock::now(); })),
      auth_(std::make_shared<AuthState>()) {}

PBClient::~PBClient() = default;

std::string PBClient::token() const {
  auto current = auth_->load();
  return current ? current->text : std::string();
}

std::string PBClient::recordsAddress() const { return baseURL_ + recordsPath(); }

asio::any_io_executor PBClient::executor() const { return http_.executor(); }

// Not a coroutine itself: the context is copied at the call, so the caller's object need not
// outlive the returned awaitable.
asio::awaitable<base::Result<void>> PBClient::ensureAuth(const base::Context& context) { return authorize(context); }

asio::awaitable<base::Result<void>> PBClient::authorize(base::Context context) {
  auto token = co_await freshToken(context);
  if (!token) co_return token.error();
  co_return base::Result<void>{};
}

asio::awaitable<base::Result<HttpResponse>> PBClient::sendAuthorized(const base::Context& context,
                                                                     HttpRequest request) {
  return sendWithToken(context, std::move(request));
}

asio::awaitable<base::Result<HttpResponse>> PBClient::sendWithToken(base::Context context, HttpRequest request) {
  auto token = co_await freshToken(context);
  if (!token) co_return token.error();
  HttpRequest first = request;  // kept for a second attempt
  addBearer(first, *token);
  auto answer = co_await send(context, std::move(first));
  if (answer && answer->retryAfter) noteRetryAfter(*answer->retryAfter);
  if (!answer || !refusesToken(request, *answer)) co_return answer;

  // The store no longer honours the token (expired early, revoked, or signed by a key it
  // has since changed): a refused request was not carried out, so it can go once more.
  forget(*token);
  auto renewed = co_await freshToken(context);
  if (!renewed) co_return renewed.error();
  addBearer(request, *renewed);
  auto again = co_await send(context, std::move(request));
  if (again && again->retryAfter) noteRetryAfter(*again->retryAfter);
  co_return again;
}

void PBClient::noteRetryAfter(std::chrono::seconds wait) {
  const auto until = (clock_() + wait).time_since_epoch().count();
  auto seen = notBefore_.load(std::memory_order_relaxed);
  while (seen < until && !notBefore_.compare_exchange_weak(seen, until, std::memory_order_relaxed)) {
  }
}

std::chrono::steady_clock::time_point PBClient::notBefore() const {
  return steady_clock::time_point(steady_clock::duration(notBefore_.load(std::memory_order_relaxed)));
}

asio::awaitable<base::Result<HttpResponse>> PBClient::send(const base::Context& context, HttpRequest request) {
  if (!observer_) return http_.send(context, std::move(request));
  auto operation = operationOf(request);
  return observed(observer_, operation, http_.send(context, std::move(request)));
}

asio::awaitable<bool> PBClient::tokenHonoured(const base::Context& context) {
  const std::string used = token();
  if (used.empty()) co_return true;
  HttpRequest request;
  request.method = bhttp::verb::post;
  request.target = fmt::format("/api/collections/{}/auth-refresh", authCollection_);
  addBearer(request, used);
  auto answer = co_await http_.send(context, std::move(request));
  if (!answer || answer->status != 401) co_return true;
  forget(used);
  co_return false;
}

asio::awaitable<base::Result<void>> PBClient::checkHealth(const base::Context& context) {
  HttpRequest request;
  request.method = bhttp::verb::get;
  request.target = "/api/health";
  auto answer = co_await http_.send(context, std::move(request));
  if (!answer) co_return answer.error().wrapped("pocketbase health");
  if (!answer->ok()) {
    co_return base::Error{fmt::format("pocketbase health: {}", answer->statusText()), {}};
  }
  co_return base::Result<void>{};
}

void PBClient::forget(const std::string& used) {
  std::lock_guard lock(auth_->mu);
  // A caller that signed in since holds a token the store has not refused.
  auto current = auth_->load();
  if (!current || current->text != used) return;
  auth_->store(nullptr);
}

asio::awaitable<base::Result<std::string>> PBClient::freshToken(base::Context context) {
  const auto now = clock_();
  // The common case: a fresh token, read without taking the sign-in lock.
  if (auto token = auth_->fresh(now)) co_return base::Result<std::string>(boost::system::in_place_value, token->text);
  std::optional<std::string> cached;
  std::shared_ptr<SignIn> signIn;
  bool starts = false;
  {
    std::lock_guard lock(auth_->mu);
    if (auto token = auth_->fresh(now)) {
      cached = token->text;
    } else if (auth_->signIn) {
      signIn = auth_->signIn;
    } else {
      signIn = auth_->signIn = std::make_shared<SignIn>(http_.executor());
      starts = true;
    }
  }
  if (cached) co_return base::Result<std::string>(boost::system::in_place_value, std::move(*cached));
  // Launched outside the lock: its end takes the lock, and it may come on this thread.
  if (starts) launch(signIn);
  co_return co_await waitFor(std::move(signIn), context.deadline());
}

void PBClient::launch(std::shared_ptr<SignIn> signIn) {
  base::JsonWriter body;
  body.beginObject().member("identity", identity_).member("password", password_).endObject();
  HttpRequest request;
  request.method = bhttp::verb::post;
  // The HTTP client's base URL carries the origin and any path prefix.
  request.target = fmt::format("/api/collections/{}/auth-with-password", authCollection_);
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = body.text();

  // Bounded by its own time-out alone: many callers wait for it, and one that stops waiting
  // must not end it for the others.
  steady_clock::duration timeout = kDefaultSignInTimeout;
  if (http_.requestTimeout() > std::chrono::nanoseconds::zero()) {
    timeout = std::chrono::duration_cast<steady_clock::duration>(http_.requestTimeout());
  }
  // The exchange holds what it needs of the HTTP client, and the task the shared state, so
  // the sign-in may end after the client is gone.
  auto exchange = send(base::Context::background().withTimeout(timeout), std::move(request));
  asio::co_spawn(http_.executor(), runSignIn(auth_, std::move(signIn), std::move(exchange), clock_, observer_),
                 asio::detached);
}

asio::awaitable<void> PBClient::runSignIn(std::shared_ptr<AuthState> auth, std::shared_ptr<SignIn> signIn,
                                          asio::awaitable<base::Result<HttpResponse>> exchange, Clock clock,
                                          std::shared_ptr<StoreObserver> observer) {
  base::Result<std::string> outcome = base::Error{"pocketbase auth: sign-in ended without an answer", {}};
  try {
    outcome = signInOutcome(co_await std::move(exchange));
  } catch (const std::exception& e) {
    outcome = base::Error{fmt::format("pocketbase auth: {}", e.what()), {}};
  }
  {
    std::lock_guard lock(auth->mu);
    // A failed sign-in leaves an older token as it was.
    if (outcome) {
      auth->store(std::make_shared<const CachedToken>(
          CachedToken{*outcome, renewalTime(*outcome, clock(), system_clock::now())}));
    }
    if (observer) observer->signIn(static_cast<bool>(outcome));
    signIn->outcome = std::move(outcome);
    auth->signIn.reset();
  }
  signIn->finished.close();
}

asio::awaitable<base::Result<std::string>> PBClient::waitFor(std::shared_ptr<SignIn> signIn,
                                                             steady_clock::time_point deadline) {
  bool timedOut = false;
  if (deadline == steady_clock::time_point::max()) {
    co_await signIn->finished.async_receive(asio::as_tuple(asio::use_awaitable));
  } else {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    auto [order, received, expired] =
        co_await asio::experimental::make_parallel_group(signIn->finished.async_receive(asio::deferred),
                                                         timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    timedOut = order[0] == 1 && !expired;
  }
  std::optional<base::Result<std::string>> outcome;
  {
    std::lock_guard lock(auth_->mu);
    outcome = signIn->outcome;
  }
  // The sign-in may have ended just as the wait did: its outcome counts.
  if (outcome) co_return std::move(*outcome);
  if (timedOut) co_return base::Error{std::string(kWaitTimeout), boost::beast::error::timeout};
  co_return base::Error::fromCode(asio::error::operation_aborted);
}

}  // namespace quellhaven::store
