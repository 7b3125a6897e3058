// PBClient construction, the cached sign-in of the service account (ensureAuth) and the one
// path every store request takes to carry it (sendAuthorized).
#include "store/pb_client.hpp"

#include "base/json_writer.hpp"
#include "base/async_mutex.hpp"
#include "store/json_answer.hpp"

#include <fmt/format.h>

#include <mutex>

namespace quellhaven::store {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using std::chrono::steady_clock;

namespace {

// A cached token is reused only while it has strictly more than this left.
constexpr auto kReuseMargin = std::chrono::seconds(60);
// Local lifetime given to every new token.
constexpr auto kTokenLifetime = std::chrono::minutes(50);
// At most this much of a refused sign-in's answer goes into the error.
constexpr std::size_t kMaxErrorBodyBytes = 4096;

std::string_view trimSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  auto first = text.find_first_not_of(kSpace);
  if (first == text.npos) return {};
  auto last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

}  // namespace

struct PBClient::AuthState {
  explicit AuthState(asio::any_io_executor executor) : signIn(std::move(executor)) {}

  // Held across a whole sign-in so concurrent callers wait for it instead of signing in too.
  base::AsyncMutex signIn;
  // Guards token and exp for the short reads of request builders; both change only while
  // signIn is held as well.
  mutable std::mutex mu;
  std::string token;
  steady_clock::time_point exp{};

  // Whether the token can be reused at `now`.
  bool fresh(steady_clock::time_point now) const {
    std::lock_guard lock(mu);
    return freshLocked(now);
  }
  bool freshLocked(steady_clock::time_point now) const { return !token.empty() && exp - now > kReuseMargin; }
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
      http_(http),
      clock_(clock ? std::move(clock) : Clock([] { return steady_clock::now(); })),
      auth_(std::make_unique<AuthState>(http.executor())) {}

PBClient::~PBClient() = default;

std::string PBClient::token() const {
  std::lock_guard lock(auth_->mu);
  return auth_->token;
}

std::optional<std::string> PBClient::freshToken() const {
  auto now = clock_();
  std::lock_guard lock(auth_->mu);
  if (!auth_->freshLocked(now)) return std::nullopt;
  return auth_->token;
}

std::string PBClient::recordsAddress() const { return baseURL_ + recordsPath(); }

std::string PBClient::recordsPath() const { return fmt::format("/api/collections/{}/records", targetColl_); }

// Not a coroutine itself: the context is copied at the call, so the caller's object need not
// outlive the returned awaitable.
asio::awaitable<base::Result<void>> PBClient::ensureAuth(const base::Context& context) {
  return signIn(context);
}

namespace {

// The token goes first, where the store's requests have always carried it.
void authorize(HttpRequest& request, std::string_view token) {
  request.headers.emplace(request.headers.begin(), "Authorization", fmt::format("Bearer {}", token));
}

}  // namespace

// Not a coroutine itself: with a fresh token, the common case, the request waits in the HTTP
// client's frame alone (which reads the context at the call).
asio::awaitable<base::Result<HttpResponse>> PBClient::sendAuthorized(const base::Context& context,
                                                                     HttpRequest request) {
  if (auto token = freshToken()) {
    authorize(request, *token);
    return http_.send(context, std::move(request));
  }
  return signInAndSend(context, std::move(request));
}

asio::awaitable<base::Result<HttpResponse>> PBClient::signInAndSend(base::Context context, HttpRequest request) {
  if (auto auth = co_await signIn(context); !auth) co_return auth.error();
  authorize(request, token());
  co_return co_await http_.send(context, std::move(request));
}

asio::awaitable<base::Result<void>> PBClient::signIn(base::Context ctx) {
  // The common case takes only the short lock: queueing every request of a busy moment on the
  // sign-in lock to find the token still good would serialize them all.
  if (auth_->fresh(clock_())) co_return base::Result<void>{};
  // Waiting for another caller's sign-in counts against this caller's deadline too.
  if (auto ec = co_await auth_->signIn.lockUntil(ctx.deadline())) {
    if (ec == boost::beast::error::timeout) {
      co_return base::Error{"pocketbase auth: timeout waiting for another sign-in", ec};
    }
    co_return base::Error::fromCode(ec);
  }
  base::AsyncMutex::Guard guard(auth_->signIn);

  if (auth_->fresh(clock_())) co_return base::Result<void>{};  // another caller signed in meanwhile

  base::JsonWriter body;
  body.beginObject().member("identity", identity_).member("password", password_).endObject();
  HttpRequest request;
  request.method = bhttp::verb::post;
  // The HTTP client's base URL carries the origin and any path prefix.
  request.target = fmt::format("/api/collections/{}/auth-with-password", authCollection_);
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = body.text();

  auto answer = co_await http_.send(ctx, std::move(request));
  if (!answer) co_return answer.error();
  if (!answer->ok()) {
    std::string_view text = answer->body;
    text = trimSpace(text.substr(0, kMaxErrorBodyBytes));
    co_return base::Error{fmt::format("pocketbase auth failed: {}: {}", answer->statusText(), text), {}};
  }
  auto token = decodeAuthToken(answer->body);
  if (!token) co_return token.error();
  if (token->empty()) co_return base::Error{"pocketbase auth token missing", {}};

  std::lock_guard lock(auth_->mu);
  auth_->token = std::move(*token);
  auth_->exp = clock_() + kTokenLifetime;
  co_return base::Result<void>{};
}

}  // namespace quellhaven::store
