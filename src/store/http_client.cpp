// HttpClient: the store's HTTP/1.1 client for one origin: the request's wire form and the
// reading of the answer. Dialing, the idle pool and the resend rule are net/'s.
#include "store/http_client.hpp"

#include "store/retry_after.hpp"

#include "base/message_reader.hpp"
#include "net/dial.hpp"
#include "net/idle_pool.hpp"
#include "net/loop_pools.hpp"
#include "net/resend.hpp"
#include "net/stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/optional/optional.hpp>
#include <boost/system/system_error.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdint>

namespace quellhaven::store {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

namespace {

constexpr std::uint32_t kMaxHeaderBytes = 64 << 10;
constexpr std::string_view kUserAgent = "quellhaven";

// The parts of the base URL every request needs.
struct Origin {
  std::string problem;  // why the base URL is unusable; empty when it is usable
  bool tls = false;
  std::string host;  // name or address to connect to (IPv6 without brackets)
  std::uint16_t port = 0;
  std::string hostHeader;  // host[:port] as written in the URL
  std::string prefix;      // path put before every target, without trailing "/"
  std::string display;     // scheme://host[:port]/prefix, for messages
  // What follows the target in every request: the protocol and the two fixed header fields.
  std::string fixedHeaders;
};

Origin parseOrigin(std::string_view baseURL) {
  Origin o;
  auto parsed = boost::urls::parse_uri(baseURL);
  if (!parsed) {
    o.problem = fmt::format("invalid store URL: {}", parsed.error().message());
    return o;
  }
  const boost::urls::url_view& u = *parsed;
  if (u.scheme_id() == boost::urls::scheme::https) {
    o.tls = true;
  } else if (u.scheme_id() != boost::urls::scheme::http) {
    o.problem = fmt::format("unsupported protocol scheme \"{}\"", std::string_view(u.scheme()));
    return o;
  }
  if (!u.has_authority() || u.encoded_host_address().empty()) {
    o.problem = "no host in store URL";
    return o;
  }
  if (u.has_userinfo() || u.has_query() || u.has_fragment()) {
    o.problem = "store URL must not carry user info, query or fragment";
    return o;
  }
  o.host = u.host_address();
  std::string_view port = u.port();
  if (port.empty()) {
    o.port = o.tls ? 443 : 80;
  } else {
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), o.port);
    if (ec != std::errc{} || end != port.data() + port.size() || o.port == 0) {
      o.problem = "invalid port in store URL";
      return o;
    }
  }
  o.hostHeader = std::string(u.encoded_host_and_port());
  o.prefix = std::string(u.encoded_path());
  while (!o.prefix.empty() && o.prefix.back() == '/') o.prefix.pop_back();
  o.display = fmt::format("{}://{}{}", o.tls ? "https" : "http", o.hostHeader, o.prefix);
  o.fixedHeaders = fmt::format(" HTTP/1.1\r\nHost: {}\r\nUser-Agent: {}\r\n", o.hostHeader, kUserAgent);
  return o;
}

// The earlier of the context's deadline and now + timeout (no time-out of its own when zero).
Clock::time_point requestDeadline(const base::Context& context, std::chrono::nanoseconds timeout) {
  Clock::time_point deadline = context.deadline();
  if (timeout > std::chrono::nanoseconds::zero()) {
    auto now = Clock::now();
    if (timeout < Clock::time_point::max() - now) {
      deadline = std::min(deadline, now + std::chrono::duration_cast<Clock::duration>(timeout));
    }
  }
  return deadline;
}

bool hasLineBreakOrNul(std::string_view text) { return text.find_first_of(std::string_view("\r\n\0", 3)) != text.npos; }

struct Connection {
  explicit Connection(const asio::any_io_executor& executor) : stream(executor) {}

  net::Stream stream;
  beast::flat_buffer buffer;  // bytes read past the previous answer (normally none)
};

bool isIdempotent(bhttp::verb method) {
  return method == bhttp::verb::get || method == bhttp::verb::head || method == bhttp::verb::options ||
         method == bhttp::verb::put || method == bhttp::verb::delete_;
}

// The outcome of one write-and-read on a connection.
struct Exchange {
  error_code ec;
  bool requestSent = false;    // the whole request was written
  bool answerStarted = false;  // some byte of the answer arrived before the failure
  bool keepAlive = false;
  std::string problem;  // a failure that is not an I/O error; ec is set too
  HttpResponse response;
};

// A response parser that keeps what an HttpResponse holds (status, reason phrase as sent,
// body, Retry-After) and no other header field: the parser itself tracks the framing and
// keep-alive. The body grows as string_body's does.
class AnswerParser : public bhttp::basic_parser<false> {
 public:
  unsigned status() const { return status_; }
  // The answer; call once, after the parse is done.
  HttpResponse release() { return HttpResponse{status_, std::move(reason_), std::move(body_), retryAfter_}; }

 private:
  void on_request_impl(bhttp::verb, beast::string_view, beast::string_view, int, error_code&) override {}
  void on_response_impl(int code, beast::string_view reason, int, error_code&) override {
    status_ = static_cast<unsigned>(code);
    reason_.assign(reason.data(), reason.size());
  }
  void on_field_impl(bhttp::field name, beast::string_view, beast::string_view value, error_code&) override {
    if (name == bhttp::field::retry_after) {
      retryAfter_ = parseRetryAfter(std::string_view(value.data(), value.size()), std::chrono::system_clock::now());
    }
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code& ec) override {
    if (!length) return;
    if (*length > body_.max_size()) {
      ec = bhttp::error::buffer_overflow;
      return;
    }
    body_.reserve(static_cast<std::size_t>(*length));
  }
  std::size_t on_body_impl(beast::string_view part, error_code& ec) override { return append(part, ec); }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view part, error_code& ec) override {
    return append(part, ec);
  }
  void on_finish_impl(error_code&) override {}

  std::size_t append(beast::string_view part, error_code& ec) {
    if (part.size() > body_.max_size() - body_.size()) {
      ec = bhttp::error::buffer_overflow;
      return 0;
    }
    body_.append(part.data(), part.size());
    return part.size();
  }

  unsigned status_ = 0;
  std::string reason_;
  std::string body_;
  std::optional<std::chrono::seconds> retryAfter_;
};

// A request as it goes on the wire, built once per send.
struct WireRequest {
  bhttp::verb method = bhttp::verb::get;
  bool keepAlive = true;  // no "Connection: close" among its headers
  std::string bytes;
};

// Writes `request` for the origin into one buffer: no message object with a heap node per
// field and no serializer, and the bytes stay ready should the request go once more. Returns
// why it cannot be sent ("" when it can).
std::string_view writeWire(const Origin& origin, const HttpRequest& request, WireRequest& out) {
  out.method = request.method;
  // The target is the prefix and the request's own target, led by "/" when neither starts one.
  const std::string_view lead = origin.prefix.empty() ? std::string_view(request.target) : origin.prefix;
  const bool slash = lead.empty() || lead.front() != '/';
  auto badTargetByte = [](char c) { return static_cast<unsigned char>(c) <= ' ' || c == 0x7f; };
  if (std::any_of(origin.prefix.begin(), origin.prefix.end(), badTargetByte) ||
      std::any_of(request.target.begin(), request.target.end(), badTargetByte)) {
    return "invalid request target";
  }
  const std::string_view method = bhttp::to_string(request.method);
  std::size_t size = method.size() + 2 + origin.prefix.size() + request.target.size() + origin.fixedHeaders.size() +
                     request.body.size() + 40;
  for (const auto& [name, value] : request.headers) {
    if (name.empty() || hasLineBreakOrNul(name) || hasLineBreakOrNul(value)) return "invalid header field";
    if (beast::iequals(name, "Connection") && value.find("close") != std::string::npos) out.keepAlive = false;
    size += name.size() + value.size() + 4;
  }
  std::string& wire = out.bytes;
  wire.reserve(size);
  wire.append(method).push_back(' ');
  if (slash) wire.push_back('/');
  wire.append(origin.prefix).append(request.target).append(origin.fixedHeaders);
  for (const auto& [name, value] : request.headers) wire.append(name).append(": ").append(value).append("\r\n");
  if (!request.body.empty() || request.method == bhttp::verb::post || request.method == bhttp::verb::put ||
      request.method == bhttp::verb::patch) {
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, request.body.size());
    (void)ec;  // 24 bytes hold any size
    wire.append("Content-Length: ").append(digits, end).append("\r\n");
  }
  wire.append("\r\n").append(request.body);
  return {};
}

// Writes `request` and reads the answer. With `lastTry` the request's bytes are let go once
// written: nothing will send them again, and a slow answer should not keep them.
template <class Stream>
asio::awaitable<Exchange> exchange(Stream& stream, Connection& connection, WireRequest& request,
                                   std::uint64_t maxBodyBytes, bool lastTry) {
  Exchange out;
  auto [writeError, written] =
      co_await asio::async_write(stream, asio::buffer(request.bytes), asio::as_tuple(asio::use_awaitable));
  if (writeError) {
    out.ec = writeError;
    co_return out;
  }
  out.requestSent = true;
  if (lastTry) std::string().swap(request.bytes);
  base::ReadLimits limits;
  limits.headerBytes = kMaxHeaderBytes + 1;
  // Most store answers are short, and thousands of reports can wait on the store at once:
  // start small and let list pages grow the reads.
  limits.readChunk = 1024;
  // Interim (1xx) answers come before the final one and are skipped (RFC 9110 §15.2).
  for (;;) {
    AnswerParser parser;
    parser.body_limit(maxBodyBytes);
    parser.header_limit(kMaxHeaderBytes);
    if (request.method == bhttp::verb::head) parser.skip(true);
    auto readError = co_await base::readParsed(stream, connection.buffer, parser, base::ReadUntil::message, limits);
    if (readError) {
      out.ec = readError;
      out.answerStarted = out.answerStarted || parser.got_some() || connection.buffer.size() != 0;
      co_return out;
    }
    out.answerStarted = true;
    unsigned status = parser.status();
    if (status == 101) {
      // We never ask to switch protocols; what follows is not HTTP we can read.
      out.ec = bhttp::error::bad_status;
      out.problem = "unexpected answer 101 Switching Protocols";
      co_return out;
    }
    if (status / 100 == 1) continue;
    out.keepAlive = parser.keep_alive() && request.keepAlive;
    out.response = parser.release();
    co_return out;
  }
}

}  // namespace

std::string HttpResponse::statusText() const {
  std::string_view phrase = reason;
  if (phrase.empty()) {
    auto known = bhttp::int_to_status(status);
    if (known != bhttp::status::unknown) phrase = bhttp::obsolete_reason(known);
  }
  if (phrase.empty()) return std::to_string(status);
  return fmt::format("{} {}", status, phrase);
}

namespace {
// Read buffers up to this size stay with a pooled connection.
constexpr std::size_t kRetainedBufferBytes = 16 * 1024;
}  // namespace

struct HttpClient::Impl {
  Impl(const std::vector<asio::any_io_executor>& loops, asio::ssl::context& tls, std::string baseURL,
       std::chrono::nanoseconds requestTimeout, HttpClientOptions options)
      : baseURL(std::move(baseURL)),
        origin(parseOrigin(this->baseURL)),
        peer{origin.host, origin.port, origin.tls ? &tls : nullptr, {}},
        requestTimeout(requestTimeout),
        options(options),
        pools(loops, options) {}

  // "<METHOD> <url>: <cause>", keeping the code.
  base::Error failure(bhttp::verb method, std::string_view target, const error_code& ec) const {
    std::string cause = net::isTimeout(ec) ? std::string("timeout") : ec.message();
    return base::Error{fmt::format("{} {}: {}", bhttp::to_string(method), url(target), cause), ec};
  }
  base::Error failure(bhttp::verb method, std::string_view target, std::string_view problem) const {
    return base::Error{fmt::format("{} {}: {}", bhttp::to_string(method), url(target), problem), {}};
  }
  std::string url(std::string_view target) const {
    return origin.problem.empty() ? origin.display + std::string(target) : baseURL + std::string(target);
  }

  static void putIdle(net::IdlePool<Connection>& idle, std::unique_ptr<Connection> connection) {
    // A list page may have grown the read buffer large: an idle connection gives that back,
    // but keeps a small one rather than allocating it again for every answer.
    if (connection->buffer.capacity() > kRetainedBufferBytes) connection->buffer.shrink_to_fit();
    idle.put(std::move(connection));
  }

  const std::string baseURL;
  const Origin origin;
  const net::Peer peer;
  const std::chrono::nanoseconds requestTimeout;
  const HttpClientOptions options;
  net::LoopPools<Connection> pools;
};

asio::awaitable<base::Result<HttpResponse>> HttpClient::sendOn(std::shared_ptr<Impl> impl, Clock::time_point deadline,
                                                               HttpRequest request) {
  const auto method = request.method;
  try {
    if (!impl->origin.problem.empty()) co_return impl->failure(method, request.target, impl->origin.problem);

    const std::uint64_t maxBodyBytes = request.maxAnswerBytes != 0
                                           ? std::min(request.maxAnswerBytes, impl->options.maxAnswerBytes)
                                           : impl->options.maxAnswerBytes;
    WireRequest message;
    if (auto problem = writeWire(impl->origin, request, message); !problem.empty()) {
      co_return impl->failure(method, request.target, problem);
    }
    // Only the target is needed from here on, for messages.
    std::string().swap(request.body);
    decltype(request.headers)().swap(request.headers);

    // Connections of the caller's own loop: their completions come back to it.
    auto& loop = impl->pools.forCaller(co_await asio::this_coro::executor);
    for (bool firstAttempt = true;; firstAttempt = false) {
      if (Clock::now() >= deadline) co_return impl->failure(method, request.target, error_code(beast::error::timeout));
      std::unique_ptr<Connection> connection = firstAttempt ? loop.idle.take() : nullptr;
      const bool reused = connection != nullptr;
      if (!connection) {
        connection = std::make_unique<Connection>(loop.executor);
        if (auto failed = co_await net::dial(connection->stream, impl->peer, deadline, impl->options)) {
          co_return impl->failure(method, request.target, failed->code);
        }
      }
      connection->stream.expiresAt(deadline);
      Exchange result = co_await connection->stream.visit(
          [&](auto& stream) { return exchange(stream, *connection, message, maxBodyBytes, !reused); });
      if (!result.ec) {
        // Bytes past the answer belong to nothing we sent: such a connection is not reused.
        if (result.keepAlive && connection->buffer.size() == 0) Impl::putIdle(loop.idle, std::move(connection));
        co_return std::move(result.response);
      }
      connection.reset();
      if (!result.problem.empty()) co_return impl->failure(method, request.target, result.problem);
      // A reused connection may have been closed by the server while it sat idle.
      auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
      if (net::mayResend({.code = result.ec,
                          .reused = reused,
                          .requestSent = result.requestSent,
                          .answerStarted = result.answerStarted,
                          .repeatable = isIdempotent(method),
                          .callerCancelled = cancelled != asio::cancellation_type::none})) {
        continue;
      }
      co_return impl->failure(method, request.target,
                              net::isCancelled(result.ec) ? error_code(asio::error::operation_aborted) : result.ec);
    }
  } catch (const boost::system::system_error& e) {
    // A coroutine cancelled between two operations learns it from an exception.
    co_return impl->failure(method, request.target, e.code());
  }
}

HttpClient::HttpClient(std::vector<asio::any_io_executor> loops, asio::ssl::context& tls, std::string baseURL,
                       std::chrono::nanoseconds requestTimeout, HttpClientOptions options)
    : impl_(std::make_shared<Impl>(loops, tls, std::move(baseURL), requestTimeout, options)) {}

HttpClient::HttpClient(asio::any_io_executor executor, asio::ssl::context& tls, std::string baseURL,
                       std::chrono::nanoseconds requestTimeout, HttpClientOptions options)
    : HttpClient(std::vector<asio::any_io_executor>{std::move(executor)}, tls, std::move(baseURL), requestTimeout,
                 options) {}

HttpClient::~HttpClient() = default;

asio::any_io_executor HttpClient::executor() const { return impl_->pools.first().executor; }

std::chrono::nanoseconds HttpClient::requestTimeout() const { return impl_->requestTimeout; }

// Not a coroutine itself: the context is read now, so the caller's object need not outlive
// the returned awaitable, and the shared state keeps the pool alive even if the client goes.
asio::awaitable<base::Result<HttpResponse>> HttpClient::send(const base::Context& context, HttpRequest request) {
  return sendOn(impl_, requestDeadline(context, impl_->requestTimeout), std::move(request));
}

}  // namespace quellhaven::store
