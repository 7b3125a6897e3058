// What a handler sees of one request and what it gives back. The server builds the Request,
// the route table picks the handler, and the Response is written by the server. Also how the
// frame writes a peer's endpoint in log lines.
#pragma once

#include "base/context.hpp"
#include "base/error.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/verb.hpp>

#include <cstdint>
#include <functional>
#include <string>

namespace quellhaven::http {

namespace beast_http = boost::beast::http;

// Reads the request body, at most `limit` bytes. Fails with bodyTooLargeError() (as
// base::Error::code) when the body is longer (a declared Content-Length over the limit fails before
// anything is read), or with the I/O error that cut it short; after a failure the server
// closes the connection once the answer is written. Call at most once (a second call fails),
// and only while the handler runs. Sends "100 Continue" first when the client asked for it.
using BodyReader = std::function<boost::asio::awaitable<base::Result<std::string>>(std::int64_t limit)>;

// The error code a BodyReader reports for a body over its limit.
boost::system::error_code bodyTooLargeError();

struct Request {
  beast_http::verb method = beast_http::verb::get;
  std::string methodText;  // as sent, e.g. "GET"
  std::string target;      // request target as sent: path and query
  std::string path;        // percent-decoded path
  std::string query;       // raw query, without "?"
  beast_http::fields headers;
  boost::asio::ip::tcp::endpoint peer;  // the TCP peer (proxies are resolved elsewhere)
  // No deadline of its own; the server cancels the handler's coroutine when the client leaves.
  base::Context context = base::Context::background();
  BodyReader readBody;  // empty when the request has no body reader (tests)
};

// The body of a streamed answer, piece by piece: each call gives the next piece, an empty text
// at the end, or an error. The server sends the pieces as they come (chunked; to an HTTP/1.0
// client up to the connection's close) and asks for the next only once the last one is written,
// so a slow reader holds back the source. After an error the connection is closed without the
// last chunk, so the client sees a cut-off body rather than a complete-looking one. Never called
// for HEAD. The source lives until the answer is written: what it reads must be owned by it.
using BodySource = std::function<boost::asio::awaitable<base::Result<std::string>>()>;

struct Response {
  beast_http::status status = beast_http::status::ok;
  beast_http::fields headers;
  std::string body;
  // When set, the body comes from here instead of `body` (no Content-Length).
  BodySource bodySource;
  // Close the connection after this answer (also set when the body could not be read).
  bool closeConnection = false;
  // Close the connection at once without writing anything (fault injection in test servers).
  bool dropConnection = false;
};

using Handler = std::function<boost::asio::awaitable<Response>(Request&)>;

// "1.2.3.4:80" or "[::1]:80", for log lines.
std::string endpointText(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace quellhaven::http
