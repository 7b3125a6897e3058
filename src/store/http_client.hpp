// Async HTTP/1.1 client for one origin (the store's base URL), http:// or https:// (certificates
// verified against the system roots). Dials and pools its keep-alive connections through net/,
// each reused for at most HttpClientOptions::idleLifetime, with one pool per event loop: a
// request runs on connections of its caller's loop.
// Every request is bounded by the caller's Context deadline and by the client's own
// whole-request time-out (none when zero), and is abandoned when the calling coroutine is
// cancelled. Safe to use from many coroutines and threads at once.
#pragma once

#include "base/context.hpp"
#include "base/error.hpp"
#include "net/connection_options.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/http/verb.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quellhaven::store {

struct HttpResponse {
  unsigned status = 0;
  std::string reason;  // reason phrase as sent
  std::string body;
  // The wait its Retry-After asks for (retry_after.hpp), when it carries one.
  std::optional<std::chrono::seconds> retryAfter;

  // The status line after the protocol: "400 Bad Request".
  std::string statusText() const;
  bool ok() const { return status >= 200 && status <= 299; }
};

struct HttpRequest {
  boost::beast::http::verb method = boost::beast::http::verb::get;
  // Path and query, appended to the base URL's path as is.
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // sent with Content-Length when non-empty or when the method carries one
  // When not zero, an answer whose body would exceed this many bytes fails as soon as that
  // shows (from its Content-Length, or while it is read) with beast::http::error::body_limit;
  // the client's own maxAnswerBytes still applies when smaller.
  std::uint64_t maxAnswerBytes = 0;
};

// Time-outs, idle pool and answer size cap; the defaults are the store's.
using HttpClientOptions = net::ConnectionOptions;

class HttpClient {
 public:
  // `baseURL` is "http(s)://host[:port][/prefix]"; trailing slashes of the prefix are ignored.
  // An unusable URL makes every request fail. `requestTimeout` of zero means no time-out of
  // the client's own. TLS connections use `tls` (which must outlive the client) and also
  // check that the certificate names the URL's host.
  // One idle pool per executor in `loops`; a caller on none of them uses the first's.
  HttpClient(std::vector<boost::asio::any_io_executor> loops, boost::asio::ssl::context& tls, std::string baseURL,
             std::chrono::nanoseconds requestTimeout, HttpClientOptions options = {});
  HttpClient(boost::asio::any_io_executor executor, boost::asio::ssl::context& tls, std::string baseURL,
             std::chrono::nanoseconds requestTimeout, HttpClientOptions options = {});
  ~HttpClient();

  // Sends one request and reads the whole answer (bodies over options.maxAnswerBytes, by
  // default 64 MiB, or over the request's own maxAnswerBytes, fail). The request
  // carries "Host", "User-Agent: quellhaven", "Content-Length" when it has a body, and its
  // own headers, nothing else. Interim (1xx) answers are skipped; the final answer is a
  // success, whatever its status (101 fails: nothing here switches protocols). Errors (with
  // the I/O code kept) read "<METHOD> <url>: <cause>": the cause is "timeout" when the
  // deadline (the earlier of the context's and now + requestTimeout) passed
  // (code beast::error::timeout), and the I/O error's text otherwise, operation_aborted when
  // the calling coroutine was cancelled. A reused keep-alive connection that fails before
  // any byte of the answer arrived is replaced once by a fresh one.
  // The context is read at the call, so it need not outlive the returned awaitable.
  boost::asio::awaitable<base::Result<HttpResponse>> send(const base::Context& context, HttpRequest request);

  // The first loop's executor, where work of the client's own (a sign-in) runs.
  boost::asio::any_io_executor executor() const;
  // The whole-request time-out of the client's own (zero: none).
  std::chrono::nanoseconds requestTimeout() const;

 private:
  struct Impl;  // shared with the requests in flight
  static boost::asio::awaitable<base::Result<HttpResponse>> sendOn(std::shared_ptr<Impl> impl,
                                                                   std::chrono::steady_clock::time_point deadline,
                                                                   HttpRequest request);
  std::shared_ptr<Impl> impl_;
};

}  // namespace quellhaven::store
