// The scripted test server: one coroutine per connection on the server's own thread.
#include "support/fake_http_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <fmt/format.h>

namespace quellhaven::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Raw bytes go out untouched, and status, headers and body are then ignored. Otherwise the answer
// is put together here, with the standard reason phrase unless the script sets one.
std::string buildAnswer(const FakeAnswer& answer) {
  if (answer.raw) return *answer.raw;
  std::string reason = answer.reason ? *answer.reason
                                     : std::string(bhttp::obsolete_reason(bhttp::int_to_status(answer.status)));
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", answer.status, reason);
  // A script that brings its own Content-Length or Transfer-Encoding keeps it, even if it
  // contradicts the body. Without one the length is computed: the body "{}" gives Content-Length:
  // 2.
  bool framed = false;
  for (const auto& [name, value] : answer.headers) {
    out += fmt::format("{}: {}\r\n", name, value);
    if (beast::iequals(name, "Content-Length") || beast::iequals(name, "Transfer-Encoding")) framed = true;
  }
  if (!framed) out += fmt::format("Content-Length: {}\r\n", answer.body.size());
  out += "\r\n";
  out += answer.body;
  return out;
}

// The errors that count as the client leaving, including in the middle of a request
// (partial_message) or without a TLS close (stream_truncated).
bool closedByPeer(const error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::ssl::error::stream_truncated || ec == bhttp::error::partial_message;
}

// These overloads let serve() reach the TCP socket the same way for plain and TLS streams.
tcp::socket& lowest(tcp::socket& socket) { return socket; }
tcp::socket& lowest(asio::ssl::stream<tcp::socket>& stream) { return stream.next_layer(); }

}  // namespace

// Ignores case, as HTTP header names do, and returns the first match in order of arrival.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (beast::iequals(key, name)) return value;
  }
  return std::nullopt;
}

FakeAnswer FakeAnswer::json(unsigned status, std::string body) {
  FakeAnswer a;
  a.status = status;
  a.body = std::move(body);
  a.headers.emplace_back("Content-Type", "application/json");
  return a;
}

FakeAnswer FakeAnswer::text(unsigned status, std::string body) {
  FakeAnswer a;
  a.status = status;
  a.body = std::move(body);
  a.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  return a;
}

FakeAnswer FakeAnswer::rawBytes(std::string bytes) {
  FakeAnswer a;
  a.raw = std::move(bytes);
  return a;
}

// Only the action is set: the request is read and recorded, but no answer is written.
FakeAnswer FakeAnswer::hang() {
  FakeAnswer a;
  a.action = Action::hang;
  return a;
}

FakeAnswer FakeAnswer::close() {
  FakeAnswer a;
  a.action = Action::close;
  return a;
}

// Nested in the server so that the coroutines can reach its private members.
struct FakeHttpServer::Connection {
  template <class Stream>
  static asio::awaitable<void> serve(FakeHttpServer& server, Stream stream, std::size_t number) {
    // Lives outside the loop because a read may take in bytes of the next request, which the next
    // round then needs.
    beast::flat_buffer buffer;
    for (;;) {
      // A Beast parser handles one message, so each request gets a new one.
      bhttp::request_parser<bhttp::string_body> parser;
      // 256 << 20 is 256 MiB, well above Beast's default limit for requests, so large test bodies
      // get through.
      parser.body_limit(std::uint64_t{256} << 20);
      auto [readError, n] = co_await bhttp::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
      if (readError) {
        if (closedByPeer(readError)) server.noteClosedByClient();
        co_return;
      }
      auto message = parser.release();
      RecordedRequest request;
      request.method = std::string(message.method_string());
      request.target = std::string(message.target());
      for (const auto& field : message) {
        request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      }
      request.body = std::move(message.body());
      request.connection = number;
      // The answer is chosen first because record() takes the request over. Recording comes before
      // the delay, so a test can see a request arrive while its answer is still pending.
      FakeAnswer answer = server.answerFor(request);
      server.record(std::move(request));

      // The timer suspends only this connection's coroutine; others are served meanwhile.
      if (answer.delay.count() > 0) {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        timer.expires_after(answer.delay);
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      switch (answer.action) {
        case FakeAnswer::Action::hang: {
          // Swallow whatever comes until the client gives up.
          char sink[512];
          // Reading on is what reveals that the client has closed. Under TLS these are undecrypted
          // bytes, which does not matter as they are thrown away.
          for (;;) {
            auto [ec, got] =
                co_await lowest(stream).async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
            if (ec) {
              if (closedByPeer(ec)) server.noteClosedByClient();
              co_return;
            }
          }
        }
        case FakeAnswer::Action::close: {
          error_code ignored;
          // Closes the TCP socket directly, so a TLS client sees the connection end without a
          // close message. Errors are ignored because the client may already be gone.
          lowest(stream).shutdown(tcp::socket::shutdown_both, ignored);
          lowest(stream).close(ignored);
          co_return;
        }
        case FakeAnswer::Action::respond:
          break;
      }
      // Held in a local because async_write does not copy the buffer; the bytes must live until
      // the write completes.
      std::string bytes = buildAnswer(answer);
      auto [writeError, written] =
          co_await asio::async_write(stream, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
      // Without an error or closeAfter the loop goes round and waits for another request on the
      // same connection.
      if (writeError || answer.closeAfter) {
        error_code ignored;
        lowest(stream).shutdown(tcp::socket::shutdown_both, ignored);
        lowest(stream).close(ignored);
        co_return;
      }
    }
  }

  static asio::awaitable<void> serveTls(FakeHttpServer& server, tcp::socket socket, std::size_t number) {
    asio::ssl::stream<tcp::socket> stream(std::move(socket), *server.tls_);
    auto [handshakeError] =
        co_await stream.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    // A failed handshake ends the connection quietly: it counts as accepted but not as closed by
    // the client.
    if (handshakeError) co_return;
    co_await serve(server, std::move(stream), number);
  }

  static asio::awaitable<void> acceptLoop(FakeHttpServer& server) {
    for (;;) {
      auto [ec, socket] = co_await server.acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      std::size_t number;
      {
        std::lock_guard lock(server.mu_);
        // Numbers start at 1 in order of acceptance. The lock is needed because tests read the
        // count from their own thread.
        number = ++server.accepted_;
      }
      server.changed_.notify_all();
      if (server.tls_ == nullptr) {
        asio::co_spawn(server.io_, serve(server, std::move(socket), number), asio::detached);
        continue;
      }
      asio::co_spawn(server.io_, serveTls(server, std::move(socket), number), asio::detached);
    }
  }
};

// The default answer is set before start(), which launches the thread that reads it.
FakeHttpServer::FakeHttpServer() : acceptor_(io_) {
  default_ = FakeAnswer::json(200, "{}");
  start();
}

// Only the address of the context is kept, so the context must outlive the server.
FakeHttpServer::FakeHttpServer(asio::ssl::context& tls) : tls_(&tls), acceptor_(io_) {
  default_ = FakeAnswer::json(200, "{}");
  start();
}

void FakeHttpServer::start() {
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  acceptor_.open(endpoint.protocol());
  acceptor_.set_option(tcp::acceptor::reuse_address(true));
  acceptor_.bind(endpoint);
  // The socket listens before the constructor returns, so a client can connect right away even if
  // the thread is not running yet.
  acceptor_.listen();
  port_ = acceptor_.local_endpoint().port();
  // Spawned before run(), which would return at once if it had no work. The pending accept then
  // keeps it going.
  asio::co_spawn(io_, Connection::acceptLoop(*this), asio::detached);
  thread_ = std::thread([this] { io_.run(); });
}

FakeHttpServer::~FakeHttpServer() {
  // stop() abandons waiting reads, timers and accepts, so a hanging connection cannot hold up the
  // join. After the join no coroutine runs while the members are destroyed.
  io_.stop();
  thread_.join();
}

std::string FakeHttpServer::baseURL() const {
  return fmt::format("{}://127.0.0.1:{}", tls_ != nullptr ? "https" : "http", port_);
}

// Queued answers are used up one per request, in the order requests are read, whichever connection
// they come from.
void FakeHttpServer::push(FakeAnswer answer) {
  std::lock_guard lock(mu_);
  queue_.push_back(std::move(answer));
}

void FakeHttpServer::setDefault(FakeAnswer answer) {
  std::lock_guard lock(mu_);
  default_ = std::move(answer);
}

void FakeHttpServer::setHandler(Handler handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

// A handler takes precedence and leaves the queue untouched; then comes the queue, and once that
// is empty the default, which is copied and so can be reused.
FakeAnswer FakeHttpServer::answerFor(const RecordedRequest& request) {
  Handler handler;
  {
    std::lock_guard lock(mu_);
    if (!handler_) {
      if (queue_.empty()) return default_;
      FakeAnswer next = std::move(queue_.front());
      queue_.pop_front();
      return next;
    }
    handler = handler_;
  }
  // Called on a copy and without the lock, so a handler may itself call push() or requestCount(),
  // which take the same mutex.
  return handler(request);
}

void FakeHttpServer::record(RecordedRequest request) {
  {
    std::lock_guard lock(mu_);
    requests_.push_back(std::move(request));
  }
  changed_.notify_all();
}

void FakeHttpServer::noteClosedByClient() {
  {
    std::lock_guard lock(mu_);
    ++closedByClient_;
  }
  changed_.notify_all();
}

std::vector<RecordedRequest> FakeHttpServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::size_t FakeHttpServer::requestCount() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

std::size_t FakeHttpServer::connectionsAccepted() const {
  std::lock_guard lock(mu_);
  return accepted_;
}

std::size_t FakeHttpServer::connectionsClosedByClient() const {
  std::lock_guard lock(mu_);
  return closedByClient_;
}

// The condition runs without the lock because conditions such as requestCount() take it
// themselves. A change between the check and the wait may go unnoticed, so each wait is capped at
// 10 ms before checking again. The condition is tested at least once, even with a limit of zero.
bool FakeHttpServer::waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) const {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, std::chrono::milliseconds(10));
  }
}

bool FakeHttpServer::waitForRequests(std::size_t count, std::chrono::milliseconds limit) const {
  return waitUntil([&] { return requestCount() >= count; }, limit);
}

}  // namespace quellhaven::testing
