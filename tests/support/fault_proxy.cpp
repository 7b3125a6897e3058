// The fault proxy: one coroutine per client connection on the proxy's own thread, each with
// its own connection to the server, opened when the first request is forwarded.
#include "support/fault_proxy.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include <optional>

namespace quellhaven::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// With as_tuple an I/O error comes back as the first element of the awaited tuple instead of being
// thrown, so the coroutines below can test it and end with a plain co_return.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Bodies as large as PocketBase takes (a batch of 50 records is far below this).
constexpr std::uint64_t kBodyLimit = std::uint64_t{256} << 20;

// Without a '?' find gives npos and substr keeps the whole target; "/x/records?page=2" gives
// "/x/records".
std::string pathOf(std::string_view target) { return std::string(target.substr(0, target.find('?'))); }

// Records in a list answer, or 0 for any other answer.
std::int64_t itemsIn(const bhttp::request<bhttp::string_body>& request,
                     const bhttp::response<bhttp::string_body>& response) {
  if (request.method() != bhttp::verb::get || response.result_int() != 200) return 0;
  // Only list reads count: the path of a single record, such as "/x/records/abc", does not end
  // this way.
  if (!pathOf(request.target()).ends_with("/records")) return 0;
  error_code ec;
  // Parsing with an error code keeps a body that is not JSON from throwing inside the coroutine;
  // it counts as 0 records.
  auto json = boost::json::parse(response.body(), ec);
  if (ec || !json.is_object()) return 0;
  const auto* items = json.as_object().if_contains("items");
  return items != nullptr && items->is_array() ? static_cast<std::int64_t>(items->as_array().size()) : 0;
}

bhttp::response<bhttp::string_body> answerOf(const ProxyAnswer& given, unsigned version) {
  bhttp::response<bhttp::string_body> response{bhttp::int_to_status(given.status), version};
  bool typed = false;
  for (const auto& [name, value] : given.headers) {
    response.set(name, value);
    // Remembers whether the test gave its own type, in any letter case, so the JSON default below
    // does not overwrite it.
    typed = typed || beast::iequals(name, "Content-Type");
  }
  if (!typed) response.set(bhttp::field::content_type, "application/json");
  response.body() = given.body;
  // Has to follow the body, since it derives Content-Length from the body's size.
  response.prepare_payload();
  return response;
}

}  // namespace

// Nested in FaultProxy so that its coroutines reach the private members. They all run on the
// proxy's one thread; what they share with the test's threads is the state under mu_.
struct FaultProxy::Session {
  // Serves one client until an error, a drop or a request without keep-alive. Of the faults,
  // dropConnections wins over failStatus, and failStatus over the interceptor; only a request that
  // none of them answers is forwarded.
  static asio::awaitable<void> serve(FaultProxy& proxy, tcp::socket client) {
    beast::tcp_stream downstream(std::move(client));
    std::optional<beast::tcp_stream> upstream;
    beast::flat_buffer clientBuffer;
    beast::flat_buffer serverBuffer;
    for (;;) {
      // A parser takes a single message, so each request gets a new one. The buffers live outside
      // the loop because a read may already have taken in bytes of the next message.
      bhttp::request_parser<bhttp::string_body> parser;
      parser.body_limit(kBodyLimit);
      auto [readError, n] = co_await bhttp::async_read(downstream, clientBuffer, parser, kTuple);
      // Also the normal end, when the client closes its connection between requests.
      if (readError) co_return;
      auto request = parser.release();
      // Bodies are kept for the tests that read them, up to a size no report or batch reaches.
      ProxiedRequest seen{std::string(request.method_string()), std::string(request.target()),
                          request.body().size() <= 256 * 1024 ? request.body() : std::string(), 0};

      FaultSettings faults;
      Interceptor interceptor;
      {
        // Copies the settings and lets go of the lock before anything waits. Held longer, it would
        // block the test's threads during a delay, and an interceptor calling requests() or
        // count() would deadlock. A change made during the delay thus applies from the next
        // request on.
        std::lock_guard lock(proxy.mu_);
        faults = proxy.faults_;
        interceptor = proxy.interceptor_;
      }
      if (faults.delayMs > 0) {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        timer.expires_after(std::chrono::milliseconds(faults.delayMs));
        co_await timer.async_wait(kTuple);
      }
      if (faults.dropConnections) {
        proxy.record(std::move(seen), 0);
        // Returning destroys the client's stream, which closes the connection; the request is on
        // record with status 0.
        co_return;
      }

      std::optional<ProxyAnswer> given;
      if (faults.failStatus != 0) {
        given = ProxyAnswer{static_cast<unsigned>(faults.failStatus),
                            fmt::format(R"({{"data":{{}},"message":"Injected failure.","status":{}}})", faults.failStatus),
                            {}};
      } else if (interceptor) {
        // Runs on the thread that serves every connection, so an interceptor that blocks holds up
        // all of them.
        given = interceptor(seen);
      }
      if (given) {
        auto response = answerOf(*given, request.version());
        response.keep_alive(request.keep_alive());
        seen.status = given->status;
        // Recorded before the answer is written, so a test that has its answer already finds the
        // request in requests().
        proxy.record(std::move(seen), 0);
        auto [writeError, written] = co_await bhttp::async_write(downstream, response, kTuple);
        if (writeError || !request.keep_alive()) co_return;
        continue;
      }

      // Forward. A server that refuses or drops the connection leaves the client's closed
      // unanswered, as the server itself would.
      if (!upstream) {
        upstream.emplace(co_await asio::this_coro::executor);
        auto [connectError] = co_await upstream->async_connect(proxy.upstream_, kTuple);
        if (connectError) {
          proxy.record(std::move(seen), 0);
          co_return;
        }
      }
      auto [forwardError, sent] = co_await bhttp::async_write(*upstream, request, kTuple);
      bhttp::response_parser<bhttp::string_body> answerParser;
      answerParser.body_limit(kBodyLimit);
      // The answer to HEAD may carry a Content-Length but has no body; without this the parser
      // would wait for bytes that never come.
      if (request.method() == bhttp::verb::head) answerParser.skip(true);
      error_code answerError = forwardError;
      if (!answerError) {
        auto [e, got] = co_await bhttp::async_read(*upstream, serverBuffer, answerParser, kTuple);
        answerError = e;
      }
      if (answerError) {
        proxy.record(std::move(seen), 0);
        co_return;
      }
      auto response = answerParser.release();
      // The server has already handled the request by now, but it appears in requests() only once
      // this wait is over.
      if (faults.lateAnswerMs > 0) {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        timer.expires_after(std::chrono::milliseconds(faults.lateAnswerMs));
        co_await timer.async_wait(kTuple);
      }
      seen.status = response.result_int();
      proxy.record(std::move(seen), itemsIn(request, response));
      // The server is closing its side, so the next forwarded request has to open a new
      // connection.
      if (!response.keep_alive()) upstream.reset();
      // Whether the client's connection stays open follows the client's request, not the server's
      // answer, as the two connections end independently.
      response.keep_alive(request.keep_alive());
      auto [writeError, written] = co_await bhttp::async_write(downstream, response, kTuple);
      if (writeError || !request.keep_alive()) co_return;
    }
  }

  static asio::awaitable<void> acceptLoop(FaultProxy& proxy) {
    for (;;) {
      auto [ec, socket] = co_await proxy.acceptor_.async_accept(kTuple);
      if (ec) co_return;
      // The socket moves into the new coroutine, which runs detached, so a slow client does not
      // keep others from being accepted.
      asio::co_spawn(proxy.io_, serve(proxy, std::move(socket)), asio::detached);
    }
  }
};

FaultProxy::FaultProxy(tcp::endpoint upstream) : acceptor_(io_), upstream_(upstream) {
  tcp::endpoint local(asio::ip::make_address("127.0.0.1"), 0);
  acceptor_.open(local.protocol());
  acceptor_.set_option(tcp::acceptor::reuse_address(true));
  acceptor_.bind(local);
  acceptor_.listen();
  // Port 0 let the system choose; the real port is known only after bind.
  endpoint_ = acceptor_.local_endpoint();
  // Queued before the thread starts, because run() returns at once when the loop has no work.
  asio::co_spawn(io_, Session::acceptLoop(*this), asio::detached);
  thread_ = std::thread([this] { io_.run(); });
}

FaultProxy::~FaultProxy() {
  // Open connections are abandoned, not finished. The join must come before the members go, as the
  // thread still uses them.
  io_.stop();
  thread_.join();
}

std::string FaultProxy::baseURL() const { return fmt::format("http://127.0.0.1:{}", endpoint_.port()); }

void FaultProxy::set(FaultSettings faults) {
  std::lock_guard lock(mu_);
  faults_ = faults;
}

FaultSettings FaultProxy::get() const {
  std::lock_guard lock(mu_);
  return faults_;
}

void FaultProxy::setInterceptor(Interceptor interceptor) {
  std::lock_guard lock(mu_);
  interceptor_ = std::move(interceptor);
}

std::vector<ProxiedRequest> FaultProxy::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::size_t FaultProxy::count(const std::string& prefix) const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& request : requests_) {
    // A plain prefix test: "GET /x/records" also counts "GET /x/records/abc".
    if ((request.method + " " + pathOf(request.target)).starts_with(prefix)) ++n;
  }
  return n;
}

std::int64_t FaultProxy::itemsListed() const {
  std::lock_guard lock(mu_);
  return itemsListed_;
}

// A request still in progress is recorded when it finishes, so it can show up after the reset.
void FaultProxy::resetCounts() {
  std::lock_guard lock(mu_);
  requests_.clear();
  itemsListed_ = 0;
}

void FaultProxy::record(ProxiedRequest request, std::int64_t items) {
  std::lock_guard lock(mu_);
  requests_.push_back(std::move(request));
  itemsListed_ += items;
}

}  // namespace quellhaven::testing
