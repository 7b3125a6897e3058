// Test helper: one HTTP exchange with a loopback server (PocketBase, the service), run to
// completion with a time limit so a silent server fails the test instead of hanging it.
#pragma once

#include "base/error.hpp"
#include "support/coro.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <optional>
#include <string>

namespace quellhaven::testing {

struct Reply {
  unsigned status = 0;
  std::string contentType;
  std::string body;
  boost::json::value json;  // null when the body is not JSON
};

// Sends one request on a fresh connection and reads the answer. Fails with the I/O error,
// beast's timeout after `limit`, or the end of stream when the server closes unanswered.
inline boost::asio::awaitable<base::Result<Reply>> exchangeWith(boost::asio::ip::tcp::endpoint endpoint,
                                                                boost::beast::http::verb method, std::string target,
                                                                std::string body, std::string authorization,
                                                                std::chrono::milliseconds limit) {
  namespace asio = boost::asio;
  namespace beast = boost::beast;
  auto tuple = asio::as_tuple(asio::use_awaitable);
  beast::tcp_stream stream(co_await asio::this_coro::executor);
  stream.expires_after(limit);
  auto [connectError] = co_await stream.async_connect(endpoint, tuple);
  if (connectError) co_return base::Error::fromCode(connectError);

  beast::http::request<beast::http::string_body> request{method, target, 11};
  request.set(beast::http::field::host, "127.0.0.1");
  if (!authorization.empty()) request.set(beast::http::field::authorization, authorization);
  if (!body.empty()) {
    request.set(beast::http::field::content_type, "application/json");
    request.body() = std::move(body);
  }
  request.prepare_payload();
  auto [writeError, written] = co_await beast::http::async_write(stream, request, tuple);
  if (writeError) co_return base::Error::fromCode(writeError);

  beast::flat_buffer buffer;
  beast::http::response<beast::http::string_body> response;
  auto [readError, read] = co_await beast::http::async_read(stream, buffer, response, tuple);
  if (readError) co_return base::Error::fromCode(readError);

  Reply reply;
  reply.status = response.result_int();
  reply.contentType = std::string(response[beast::http::field::content_type]);
  reply.body = std::move(response.body());
  boost::system::error_code ec;
  reply.json = boost::json::parse(reply.body, ec);
  if (ec) reply.json = nullptr;
  co_return reply;
}

// exchangeWith on a private io_context; nullopt (with a test failure) only if the time limit
// of the whole run passes, otherwise the exchange's own result.
inline base::Result<Reply> exchange(boost::asio::ip::tcp::endpoint endpoint, boost::beast::http::verb method,
                                    std::string target, std::string body = {}, std::string authorization = {},
                                    std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  boost::asio::io_context io;
  auto result = runFor(
      io, exchangeWith(endpoint, method, std::move(target), std::move(body), std::move(authorization), limit),
      limit + std::chrono::seconds(2));
  if (!result) return base::Error{"exchange did not finish"};
  return std::move(*result);
}

}  // namespace quellhaven::testing
