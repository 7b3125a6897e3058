// Raw bytes from a client into the HTTP server: request lines, headers, bodies, pipelined
// requests. One server with a small route table runs on loopback for the whole fuzzing
// process; each input is written on a new connection whose sending side is then shut down,
// and everything the server answers is read until it closes. The server's time-outs are
// short so an input that leaves a request unfinished costs milliseconds.
#include "fuzz_support.hpp"

#include "base/logger.hpp"
#include "http/responses.hpp"
#include "http/router.hpp"
#include "http/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <memory>
#include <stdexcept>
#include <string>

using namespace quellhaven;
namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// A handler only ever sees a path the router considers clean.
void requireCleanPath(const http::Request& request) {
  if (request.method == http::beast_http::verb::connect) return;
  fuzz::require(http::cleanPath(request.path) == request.path, "a handler saw an unclean path");
}

http::Router makeRouter() {
  http::Router router;
  // Reads the body with a small limit and answers with its size.
  router.add("/echo", [](http::Request& request) -> asio::awaitable<http::Response> {
    requireCleanPath(request);
    auto body = co_await request.readBody(512);
    if (!body) {
      auto response = http::textError(http::beast_http::status::payload_too_large, body.error().message);
      response.closeConnection = true;
      co_return response;
    }
    fuzz::require(body->size() <= 512, "a body over its limit was returned");
    co_return http::plainText(http::beast_http::status::ok, std::to_string(body->size()));
  });
  // Leaves the body for the server to drain.
  router.add("/unread", [](http::Request& request) -> asio::awaitable<http::Response> {
    requireCleanPath(request);
    co_return http::jsonResponse(http::beast_http::status::created, "{\"ok\":true}");
  });
  router.add("/throw", [](http::Request& request) -> asio::awaitable<http::Response> {
    requireCleanPath(request);
    throw std::runtime_error("handler failure");
    co_return http::Response{};
  });
  // Everything else: the request's pieces, as a handler would use them.
  router.add("/", [](http::Request& request) -> asio::awaitable<http::Response> {
    requireCleanPath(request);
    std::string text = request.methodText + " " + request.path + "?" + request.query;
    for (const auto& field : request.headers) text.append("\n").append(field.name_string()).append(": ").append(field.value());
    co_return http::plainText(http::beast_http::status::ok, std::move(text));
  });
  return router;
}

http::ServerOptions fastOptions() {
  http::ServerOptions options;
  options.headerTimeout = 200ms;
  options.maxHeaderBytes = 2048;
  options.maxDrainBytes = 1024;
  options.idleTimeout = 200ms;
  options.bodyTimeout = 200ms;
  options.writeTimeout = 200ms;
  return options;
}

struct Harness {
  asio::io_context io;
  base::Logger log{[](std::string_view) {}};
  http::Router router = makeRouter();
  http::Server server{io.get_executor(), http::securityHeaders(router.asHandler()), log, fastOptions()};
  tcp::endpoint endpoint;

  Harness() {
    auto bound = server.listen("127.0.0.1:0");
    if (!bound) throw std::runtime_error(bound.error().message);
    endpoint = *bound;
    asio::co_spawn(io, server.serve(), asio::detached);
  }
};

struct Answer {
  std::string bytes;
  bool timedOut = false;  // the server still held the connection open at the client's limit
};

// Sends `bytes`, half-closes, and returns what came back before the server closed (or the
// client's own limit passed).
asio::awaitable<Answer> exchange(tcp::endpoint endpoint, std::string bytes) {
  auto tuple = asio::as_tuple(asio::use_awaitable);
  beast::tcp_stream stream(co_await asio::this_coro::executor);
  stream.expires_after(2s);
  auto [connectError] = co_await stream.async_connect(endpoint, tuple);
  if (connectError) throw std::runtime_error("connect to the fuzzed server: " + connectError.message());
  // The server may close before taking every byte; that is an answer, not a failure.
  co_await asio::async_write(stream, asio::buffer(bytes), tuple);
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  Answer answer;
  char buffer[4096];
  for (;;) {
    auto [readError, got] = co_await stream.async_read_some(asio::buffer(buffer), tuple);
    answer.bytes.append(buffer, got);
    if (readError) {
      answer.timedOut = readError == beast::error::timeout;
      break;
    }
  }
  // Reset instead of a normal close: no TIME_WAIT pile-up over millions of connections.
  stream.socket().set_option(asio::socket_base::linger(true, 0), ignored);
  stream.socket().close(ignored);
  co_return answer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Harness* harness = new Harness();  // lives as long as the fuzzing process
  Answer answer;
  bool done = false;
  asio::co_spawn(harness->io, exchange(harness->endpoint, std::string(fuzz::asText(data, size))),
                 [&](std::exception_ptr error, Answer got) {
                   if (error) std::rethrow_exception(error);
                   answer = std::move(got);
                   done = true;
                 });
  while (!done) harness->io.run_one();
  // Every server time-out is 200 ms, and the client has stopped sending: the connection must
  // end well within the client's 2 s.
  fuzz::require(!answer.timedOut, "the server kept a finished connection open");
  if (!answer.bytes.empty()) {
    fuzz::require(answer.bytes.starts_with("HTTP/1.1 "), "the server answered something other than HTTP/1.1");
  }
  return 0;
}
