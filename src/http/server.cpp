// The HTTP/1.1 server: listen-address parsing, the accept loop, and the per-connection
// coroutine that reads a request header, runs the handler while watching for the client to
// leave, writes the answer and keeps the connection alive.
#include "http/server.hpp"

#include "base/message_reader.hpp"
#include "http/responses.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/authority_view.hpp>
#include <boost/url/parse.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <tuple>
#include <vector>

namespace quellhaven::http {

struct Server::State {
  std::atomic<std::size_t> connections{0};
  std::atomic<std::size_t> readBufferBytes{0};
  std::atomic<std::size_t> largestReadBuffer{0};
  std::atomic<bool> draining{false};
  // Every open connection's background read, so shutdown() can wake the idle ones.
  std::mutex registryMutex;
  PeerWatch* registry = nullptr;
};

// The connection's one background read. While a handler runs (once its request has been read
// whole) it tells whether the client is still there: end of stream or an error cancels the
// handler. The bytes it brings are the start of the next request, so between requests it is
// also the wait for that request. Shared with its completion handler and the server's
// registry, so that neither can outlive it; touched only on the connection's strand, except
// the registry links (under the registry's mutex).
struct Server::PeerWatch : std::enable_shared_from_this<Server::PeerWatch> {
  explicit PeerWatch(const boost::asio::any_io_executor& strand)
      : strand(strand), wake(strand, boost::asio::steady_timer::time_point::max()) {}

  boost::asio::any_io_executor strand;
  bool pending = false;    // a read is in flight
  bool completed = false;  // a read finished and its result has not been taken yet
  boost::system::error_code error;
  std::size_t bytes = 0;
  bool handlerRunning = false;
  bool waiting = false;  // the connection waits on `wake`
  boost::asio::cancellation_signal cancelHandler;
  // Cancelled to wake the connection: by the read completing, or by a shutdown.
  boost::asio::steady_timer wake;
  PeerWatch* previous = nullptr;
  PeerWatch* next = nullptr;
};

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using Parser = beast_http::request_parser<beast_http::string_body>;
using PeerWatch = Server::PeerWatch;

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// Bytes asked for per socket read of a body, and of a header that outgrew its first read.
constexpr std::size_t kReadChunk = 8192;
// Bytes asked for by the first read of a request (and the background read): requests are
// small, and thousands of waiting connections should not hold 8 KiB each.
constexpr std::size_t kFirstReadChunk = 1024;
// After an answer that closes the connection the write side is shut and whatever the client
// still sends is read and dropped for this long, so that closing with unread data does not
// reset the connection before the client has read the answer.
constexpr std::chrono::milliseconds kLingerTime{500};
constexpr std::size_t kLingerMaxBytes = 1 << 20;
constexpr std::size_t kLingerReadChunk = 512;
// Unread bytes a chunk-size line (with extensions) or the trailer section may take up.
constexpr std::size_t kMaxChunkFramingBytes = 16 * 1024;
// Read buffers larger than this are given back once their request is done.
constexpr std::size_t kRetainedBufferBytes = 16 * 1024;
// Back-off of the accept loop after a failure (out of descriptors, network down, ...).
constexpr std::chrono::milliseconds kAcceptRetryMin{5};
constexpr std::chrono::milliseconds kAcceptRetryMax{1000};
// How often the accept loop looks again while the connection cap is reached.
constexpr std::chrono::milliseconds kAcceptCapPoll{5};

// ---- listen address -------------------------------------------------------------------

struct HostPort {
  std::string host;
  std::string port;
};

// Splits "host:port", "[v6]:port" and ":port". Fails with the reason.
base::Result<HostPort> splitHostPort(std::string_view addr) {
  std::size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return base::Error{"missing port in address", {}};
  std::string_view host = addr.substr(0, colon);
  std::string_view port = addr.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') return base::Error{"missing ']' in address", {}};
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return base::Error{"too many colons in address", {}};
  }
  if (host.find_first_of("[]") != std::string_view::npos) return base::Error{"unexpected '[' or ']' in address", {}};
  if (port.empty()) return base::Error{"missing port in address", {}};
  return HostPort{std::string(host), std::string(port)};
}

// ---- request target -------------------------------------------------------------------

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes a path; a "%" not followed by two hexadecimal digits makes it invalid.
std::optional<std::string> decodePath(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      out += raw[i];
      continue;
    }
    if (i + 2 >= raw.size()) return std::nullopt;
    int high = hexValue(raw[i + 1]);
    int low = hexValue(raw[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

struct Target {
  std::string path;
  std::string query;
};

// Origin form ("/p?q") or absolute form ("http://host/p?q"); anything else is refused.
std::optional<Target> parseTarget(std::string_view target) {
  std::string_view rawPath;
  std::string_view rawQuery;
  if (!target.empty() && target.front() == '/') {
    std::size_t question = target.find('?');
    rawPath = target.substr(0, question);
    if (question != std::string_view::npos) rawQuery = target.substr(question + 1);
  } else {
    auto url = boost::urls::parse_absolute_uri(target);
    if (!url) return std::nullopt;
    rawPath = url->encoded_path();
    rawQuery = url->encoded_query();
  }
  auto path = decodePath(rawPath);
  if (!path) return std::nullopt;
  return Target{std::move(*path), std::string(rawQuery)};
}

// ---- answers --------------------------------------------------------------------------

// "Sun, 06 Nov 1994 08:49:37 GMT" (RFC 7231 IMF-fixdate), independent of the locale.
std::string httpDate(std::chrono::system_clock::time_point when) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[utc.tm_wday], utc.tm_mday,
                     kMonths[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
}

// The server's own refusals of a request it could not read: text as the status line, closed.
Response protocolError(beast_http::status status, std::string text) {
  Response response = plainText(status, std::move(text));
  applySecurityHeaders(response);
  response.closeConnection = true;
  return response;
}

Response badRequest(std::string_view detail = {}) {
  std::string text = "400 Bad Request";
  if (!detail.empty()) text.append(": ").append(detail);
  return protocolError(beast_http::status::bad_request, std::move(text));
}

std::string endpointText(const tcp::endpoint& endpoint) {
  if (endpoint.address().is_v6()) return fmt::format("[{}]:{}", endpoint.address().to_string(), endpoint.port());
  return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

// What the request line's "HTTP/x.y" says when the parser refused the version.
enum class VersionCheck { malformed, unsupportedMajor, patchedToHttp11 };

// The parser knows only HTTP/1.0 and 1.1 and refuses a request line with any other version,
// leaving the whole header unread in `buffer`. A later 1.x is served as 1.1 (a client must
// understand the answer of any lower minor version): its digit is changed to 1 in place, to
// be parsed again. Another major version is not supported at all.
VersionCheck checkRefusedVersion(beast::flat_buffer& buffer) {
  auto data = buffer.data();
  char* text = static_cast<char*>(data.data());
  std::string_view view(text, data.size());
  std::size_t eol = view.find("\r\n");
  constexpr std::size_t kVersionSize = 8;  // "HTTP/x.y"
  if (eol == std::string_view::npos || eol < kVersionSize + 1) return VersionCheck::malformed;
  char* version = text + eol - kVersionSize;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (version[-1] != ' ' || std::string_view(version, 5) != "HTTP/" || !digit(version[5]) || version[6] != '.' ||
      !digit(version[7])) {
    return VersionCheck::malformed;
  }
  if (version[5] != '1') return VersionCheck::unsupportedMajor;
  if (version[7] < '2') return VersionCheck::malformed;
  version[7] = '1';
  return VersionCheck::patchedToHttp11;
}

// A parse failure of the request itself, as opposed to the connection ending or timing out.
bool isSyntaxError(const boost::system::error_code& ec) {
  static const auto& httpCategory = beast_http::make_error_code(beast_http::error::bad_target).category();
  return ec.category() == httpCategory && ec != beast_http::error::end_of_stream &&
         ec != beast_http::error::partial_message;
}

// Only a closed acceptor ends the accept loop. Everything else (out of descriptors, a network
// going down, a firewall refusing the connection with EPERM, a protocol error on a pending
// connection) concerns one connection or a passing condition.
bool endsAcceptLoop(const boost::system::error_code& ec) {
  return ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor;
}

// How a request's body is framed, judged from all its Transfer-Encoding fields.
enum class Framing { plain, chunked, unsupportedCoding, invalid };

Framing framingOf(const beast_http::request_header<>& header) {
  auto [first, last] = header.equal_range(beast_http::field::transfer_encoding);
  if (first == last) return Framing::plain;
  std::vector<std::string_view> codings;
  for (auto it = first; it != last; ++it) {
    std::string_view list = it->value();
    while (!list.empty()) {
      std::size_t comma = list.find(',');
      std::string_view item = list.substr(0, comma);
      list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
      item = item.substr(0, item.find(';'));  // coding parameters play no part
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (!item.empty()) codings.push_back(item);
    }
  }
  auto isChunked = [](std::string_view coding) { return beast::iequals(coding, "chunked"); };
  // Without a final chunked the body's end cannot be known; chunked twice is not allowed.
  if (codings.empty() || !isChunked(codings.back())) return Framing::invalid;
  if (std::count_if(codings.begin(), codings.end(), isChunked) > 1) return Framing::invalid;
  return codings.size() == 1 ? Framing::chunked : Framing::unsupportedCoding;
}

// "host[:port]" with nothing else; an empty value is allowed.
bool validHost(std::string_view value) {
  if (value.empty()) return true;
  auto authority = boost::urls::parse_authority(value);
  return authority && !authority->has_userinfo();
}

// A request header that was read whole and passed the checks.
struct Head {
  Target target;
  bool serverWide = false;  // "OPTIONS *": a question about the server itself, answered here
  bool plainFraming = true;  // no Transfer-Encoding
};

class Connection;

// Progress of one request's body.
struct BodyState {
  Connection* connection = nullptr;
  Parser* parser = nullptr;
  bool expectsContinue = false;  // "Expect: 100-continue" was sent
  bool requested = false;        // readBody has been called
  bool done = false;             // the body has been read to its end
  bool failed = false;           // reading stopped early; the rest is still on the wire
};

// Per-second cache of the Date header's text.
class DateCache {
 public:
  std::string_view now() {
    auto when = std::chrono::system_clock::now();
    auto second = std::chrono::time_point_cast<std::chrono::seconds>(when);
    if (second != second_) {
      second_ = second;
      text_ = httpDate(when);
    }
    return text_;
  }

 private:
  std::chrono::sys_seconds second_{};
  std::string text_;
};

// One accepted connection. Lives in the session coroutine's frame; every member is touched
// only from that coroutine (handlers run inside it) and the background read's completion,
// all on the connection's strand.
class Connection {
 public:
  // `watch` is the one whose slot the session coroutine was spawned with.
  Connection(tcp::socket socket, std::shared_ptr<PeerWatch> watch, const Handler& handler, base::Logger& log,
             const ServerOptions& options, std::shared_ptr<Server::State> state)
      : stream_(std::move(socket)),
        handler_(handler),
        log_(log),
        options_(options),
        state_(std::move(state)),
        watch_(std::move(watch)) {
    boost::system::error_code ec;
    peer_ = stream_.socket().remote_endpoint(ec);
    ++state_->connections;
    std::lock_guard lock(state_->registryMutex);
    watch_->next = state_->registry;
    if (watch_->next) watch_->next->previous = watch_.get();
    state_->registry = watch_.get();
  }
  ~Connection() {
    {
      std::lock_guard lock(state_->registryMutex);
      if (watch_->previous) watch_->previous->next = watch_->next;
      else state_->registry = watch_->next;
      if (watch_->next) watch_->next->previous = watch_->previous;
    }
    state_->readBufferBytes -= reportedBuffer_;
    --state_->connections;
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The session runs start(), then serveOne() until it returns false, then close(): a loop
  // of its own here would cost every connection one more coroutine frame.
  void start();
  // Reads the next request and answers it. Returns false when the connection is finished.
  // Thousands of these can wait on a slow store at once, so what is only needed to read and
  // check the header lives in readHead's frame, which is gone by then.
  asio::awaitable<bool> serveOne(bool firstRequest);
  void close();
  asio::awaitable<base::Result<std::string>> readBody(BodyState& body, std::int64_t limit);

 private:
  // Waits for the first bytes of the next request on a kept-alive connection. False when the
  // connection is finished: idle too long, client gone, or the server stopping.
  asio::awaitable<bool> awaitNextRequest();
  // Reads the request header into parser_ and checks it. What it refuses it answers itself
  // (or drops, when the client stopped or ran out of time) and returns nothing.
  asio::awaitable<std::optional<Head>> readHead();
  Parser& freshParser();
  asio::awaitable<bool> drainBody(BodyState& body);
  asio::awaitable<boost::system::error_code> readRestOfBody(Parser& parser);
  asio::awaitable<bool> write(Response response, const beast_http::request_header<>& request, bool close);
  // Answers a request the server refuses itself and closes the connection.
  asio::awaitable<void> refuse(Response response, const beast_http::request_header<>& request);
  asio::awaitable<void> lingeringClose();
  // The background read: start it (the buffer must be empty and no read in flight), wait for
  // it, take its bytes (returns its error), or cancel it.
  void startWatch();
  asio::awaitable<bool> awaitWatch(std::chrono::milliseconds timeout);
  boost::system::error_code takeWatch();
  asio::awaitable<void> stopWatch();
  bool draining() const { return state_->draining.load(std::memory_order_relaxed); }
  // Publishes the read buffer's current size to the server's counters.
  void trackBuffer();

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  tcp::endpoint peer_;
  const Handler& handler_;
  base::Logger& log_;
  const ServerOptions& options_;
  std::shared_ptr<Server::State> state_;
  std::shared_ptr<PeerWatch> watch_;
  DateCache date_;
  std::size_t reportedBuffer_ = 0;
  std::optional<Parser> parser_;  // the current request's
};

void Connection::trackBuffer() {
  std::size_t now = buffer_.capacity();
  if (now == reportedBuffer_) return;
  state_->readBufferBytes += now - reportedBuffer_;  // wraps correctly when it shrank
  reportedBuffer_ = now;
  std::size_t largest = state_->largestReadBuffer.load();
  while (now > largest && !state_->largestReadBuffer.compare_exchange_weak(largest, now)) {
  }
}

void Connection::startWatch() {
  // A large request leaves a large buffer behind; a waiting connection keeps only a small one.
  if (buffer_.capacity() > kRetainedBufferBytes) buffer_.shrink_to_fit();
  auto space = buffer_.prepare(kFirstReadChunk);
  trackBuffer();
  watch_->pending = true;
  stream_.socket().async_read_some(space,
                                   [watch = watch_](boost::system::error_code ec, std::size_t n) {
                                     watch->pending = false;
                                     watch->completed = true;
                                     watch->error = ec;
                                     watch->bytes = n;
                                     // End of stream or a reset: the client is gone.
                                     if (ec && watch->handlerRunning) {
                                       watch->cancelHandler.emit(asio::cancellation_type::terminal);
                                     }
                                     if (watch->waiting) watch->wake.cancel();
                                   });
}

asio::awaitable<bool> Connection::awaitWatch(std::chrono::milliseconds timeout) {
  while (watch_->pending) {
    if (draining()) co_return false;
    watch_->wake.expires_after(timeout);
    watch_->waiting = true;
    auto [ec] = co_await watch_->wake.async_wait(kUseTuple);
    watch_->waiting = false;
    if (!ec) co_return false;  // the time ran out
  }
  co_return true;
}

boost::system::error_code Connection::takeWatch() {
  watch_->completed = false;
  buffer_.commit(watch_->bytes);
  trackBuffer();
  return watch_->error;
}

asio::awaitable<void> Connection::stopWatch() {
  if (!watch_->pending) co_return;
  boost::system::error_code ignored;
  stream_.socket().cancel(ignored);
  while (watch_->pending) {
    watch_->wake.expires_at(asio::steady_timer::time_point::max());
    watch_->waiting = true;
    co_await watch_->wake.async_wait(kUseTuple);
    watch_->waiting = false;
  }
  watch_->completed = false;  // its bytes, if any, are not wanted any more
}

void Connection::start() {
  // Answers are written at once when the socket takes them; only the rest waits.
  boost::system::error_code ignored;
  stream_.socket().non_blocking(true, ignored);
  // The first request's header time-out counts from the accept.
  stream_.expires_after(options_.headerTimeout);
}

void Connection::close() {
  boost::system::error_code ignored;
  stream_.socket().close(ignored);
}

asio::awaitable<bool> Connection::awaitNextRequest() {
  // A read may already be under way since the last handler ran; its bytes come first.
  // (No co_await inside && or ||: GCC 12 can get the order of evaluation wrong there.)
  if (watch_->pending) {
    bool arrived = co_await awaitWatch(options_.idleTimeout);
    if (!arrived) co_return false;
  }
  if (watch_->completed && takeWatch()) co_return false;
  // A large request leaves a large buffer behind; an idle connection keeps only a small one.
  if (buffer_.capacity() > kRetainedBufferBytes) buffer_.shrink_to_fit();
  trackBuffer();
  if (buffer_.size() == 0) {
    // Wait for the next request's first byte, then give its header the usual time.
    if (draining()) co_return false;
    startWatch();
    bool arrived = co_await awaitWatch(options_.idleTimeout);
    if (!arrived || takeWatch()) co_return false;
  }
  stream_.expires_after(options_.headerTimeout);
  co_return true;
}

Parser& Connection::freshParser() {
  Parser& fresh = parser_.emplace();
  fresh.header_limit(static_cast<std::uint32_t>(
      std::min<std::size_t>(options_.maxHeaderBytes, std::numeric_limits<std::uint32_t>::max())));
  // The handler sets the body's limit when it reads it; a declared length must not fail the
  // header already.
  fresh.body_limit(boost::none);
  return fresh;
}

asio::awaitable<std::optional<Head>> Connection::readHead() {
  base::ReadLimits limits;
  limits.headerBytes = options_.maxHeaderBytes + kReadChunk;
  limits.readChunk = buffer_.size() == 0 ? kFirstReadChunk : kReadChunk;
  auto readError = co_await readParsed(stream_, buffer_, freshParser(), base::ReadUntil::header, limits);
  if (readError == beast_http::error::bad_version) {
    switch (checkRefusedVersion(buffer_)) {
      case VersionCheck::patchedToHttp11:
        readError = co_await readParsed(stream_, buffer_, freshParser(), base::ReadUntil::header, limits);
        break;
      case VersionCheck::unsupportedMajor:
        stream_.expires_never();
        co_await refuse(protocolError(beast_http::status::http_version_not_supported, "505 HTTP Version Not Supported"),
                        {});
        co_return std::nullopt;
      case VersionCheck::malformed:
        break;
    }
  }
  trackBuffer();
  stream_.expires_never();
  if (readError) {
    // Oversized and malformed headers are answered; a client that stops, goes away or runs
    // out of time gets no answer.
    if (readError == beast_http::error::header_limit) {
      co_await refuse(protocolError(beast_http::status::request_header_fields_too_large,
                                    "431 Request Header Fields Too Large"),
                      {});
    } else if (isSyntaxError(readError)) {
      co_await refuse(badRequest(), {});
    }
    co_return std::nullopt;
  }

  const beast_http::request_header<>& header = parser_->get().base();
  const bool http10 = header.version() == 10;
  std::optional<Head> head;
  std::string_view refusal;
  Framing framing = framingOf(header);
  if (std::size_t hosts = header.count(beast_http::field::host); hosts > 1) {
    refusal = "too many Host headers";
  } else if (hosts == 0 && !http10) {
    refusal = "missing required Host header";
  } else if (hosts == 1 && !validHost(header[beast_http::field::host])) {
    refusal = "malformed Host header";
  } else if (framing == Framing::invalid) {
    refusal = "invalid Transfer-Encoding";
  } else if (framing == Framing::unsupportedCoding) {
    co_await refuse(protocolError(beast_http::status::not_implemented, "501 Not Implemented: unsupported transfer coding"),
                    header);
    co_return std::nullopt;
  } else if (header.target() == "*" && header.method() == beast_http::verb::options) {
    head.emplace(Head{Target{"*", ""}, true, framing == Framing::plain});
  } else if (auto target = parseTarget(header.target())) {
    head.emplace(Head{std::move(*target), false, framing == Framing::plain});
  }
  if (!head) {
    co_await refuse(badRequest(refusal), header);
    co_return std::nullopt;
  }
  co_return head;
}

asio::awaitable<bool> Connection::serveOne(bool firstRequest) {
  if (!firstRequest) {
    bool next = co_await awaitNextRequest();
    if (!next) co_return false;
  }
  std::optional<Head> head = co_await readHead();
  if (!head) co_return false;

  Parser& parser = *parser_;
  beast_http::request_header<>& header = parser.get().base();
  const bool http10 = header.version() == 10;

  BodyState body;
  body.connection = this;
  body.parser = &parser;
  body.expectsContinue = beast::iequals(header[beast_http::field::expect], "100-continue");

  Request request;
  request.method = header.method();
  request.methodText = std::string(header.method_string());
  request.target = std::string(header.target());
  request.path = std::move(head->target.path);
  request.query = std::move(head->target.query);
  const bool serverWide = head->serverWide;
  const bool plainFraming = head->plainFraming;
  head.reset();
  // The fields move to the handler; method and version stay in `header` for the answer.
  request.headers = std::move(static_cast<beast_http::fields&>(header));
  request.peer = peer_;
  request.readBody = [&body](std::int64_t limit) { return body.connection->readBody(body, limit); };

  Response response;
  std::string failure;
  bool failed = false;
  if (serverWide) {
    applySecurityHeaders(response);
  } else {
    // With the request read whole, the wire is quiet until the client sends more or leaves.
    if (parser.is_done() && buffer_.size() == 0) startWatch();
    watch_->handlerRunning = true;
    try {
      response = co_await handler_(request);
    } catch (const std::exception& e) {
      failed = true;
      failure = e.what();
    } catch (...) {
      failed = true;
      failure = "unknown exception";
    }
    watch_->handlerRunning = false;
    if (watch_->completed && watch_->error) co_return false;  // the client left; its handler was cancelled
  }

  // A chunked HTTP/1.0 request cannot be framed reliably by whatever sits between us and the
  // client: answer it, then close.
  bool close = !parser.keep_alive() || body.failed || (http10 && !plainFraming) || draining();
  if (failed) {
    log_.print("ERROR: handler failed: {} {}: {}", request.methodText, request.path, failure);
    response = textError(beast_http::status::internal_server_error, "Internal Server base::Error");
    applySecurityHeaders(response);
    close = true;
  }
  if (response.dropConnection) co_return false;
  if (response.closeConnection) close = true;
  // Clients that send the whole request before reading the answer would stall on a body
  // nobody reads, and its bytes must not be taken for the next request: read it away or
  // give up the connection.
  if (!close && !parser.is_done()) {
    bool drained = co_await drainBody(body);
    if (!drained) close = true;
  }

  if (!co_await write(std::move(response), header, close)) co_return false;
  if (close) {
    co_await lingeringClose();
    co_return false;
  }
  co_return true;
}

asio::awaitable<void> Connection::refuse(Response response, const beast_http::request_header<>& request) {
  bool written = co_await write(std::move(response), request, true);
  if (written) co_await lingeringClose();
  co_return;
}

asio::awaitable<boost::system::error_code> Connection::readRestOfBody(Parser& parser) {
  base::ReadLimits limits;
  limits.framingBytes = kMaxChunkFramingBytes;
  limits.perReadTimeout = options_.bodyReadTimeout;
  limits.readChunk = kReadChunk;
  auto ec = co_await readParsed(stream_, buffer_, parser, base::ReadUntil::message, limits);
  stream_.expires_never();
  trackBuffer();
  co_return ec;
}

asio::awaitable<base::Result<std::string>> Connection::readBody(BodyState& body, std::int64_t limit) {
  if (body.requested) co_return base::Error{"http: request body read twice", asio::error::already_started};
  body.requested = true;
  Parser& parser = *body.parser;
  auto finish = [&](bool ok) {
    (ok ? body.done : body.failed) = true;
    // Read whole, the request leaves the wire to the background read.
    if (ok && watch_->handlerRunning && buffer_.size() == 0 && !watch_->pending && !watch_->completed) startWatch();
  };
  const base::Error tooLarge{"http: request body too large", bodyTooLargeError()};

  if (parser.is_done()) {
    body.done = true;
    co_return base::Result<std::string>(boost::system::in_place_value);
  }
  std::uint64_t cap = limit < 0 ? 0 : static_cast<std::uint64_t>(limit);
  if (auto declared = parser.content_length(); declared && *declared > cap) {
    finish(false);
    co_return tooLarge;
  }
  if (parser.get().version() >= 11 && body.expectsContinue) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    stream_.expires_after(options_.writeTimeout);
    auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(kContinue), kUseTuple);
    stream_.expires_never();
    if (ec) {
      finish(false);
      co_return base::Error::fromCode(ec);
    }
  }
  parser.body_limit(cap);
  auto ec = co_await readRestOfBody(parser);
  if (ec == beast_http::error::body_limit) {
    finish(false);
    co_return tooLarge;
  }
  if (ec) {
    finish(false);
    co_return base::Error::fromCode(ec);
  }
  finish(true);
  co_return base::Result<std::string>(boost::system::in_place_value, std::move(parser.get().body()));
}

asio::awaitable<bool> Connection::drainBody(BodyState& body) {
  if (body.requested) co_return false;
  // The client waits for our go-ahead before it sends the body: it will never come.
  if (body.expectsContinue) co_return false;
  Parser& parser = *body.parser;
  if (auto declared = parser.content_length(); declared && *declared > options_.maxDrainBytes) co_return false;
  body.requested = true;
  parser.body_limit(options_.maxDrainBytes);
  auto ec = co_await readRestOfBody(parser);
  parser.get().body().clear();
  co_return !ec;
}

asio::awaitable<bool> Connection::write(Response response, const beast_http::request_header<>& request,
                                        bool close) {
  beast_http::response<beast_http::string_body> out;
  static_cast<beast_http::fields&>(out.base()) = std::move(response.headers);
  out.result(response.status);
  out.version(11);
  out.erase(beast_http::field::content_length);
  out.erase(beast_http::field::transfer_encoding);
  out.erase(beast_http::field::connection);
  if (out.find(beast_http::field::date) == out.end()) out.set(beast_http::field::date, date_.now());
  unsigned code = static_cast<unsigned>(response.status);
  if (code / 100 != 1 && code != 204 && code != 304) {
    // HEAD gets the length of the body it would have had, without the body.
    out.content_length(response.body.size());
    if (request.method() != beast_http::verb::head) out.body() = std::move(response.body);
  }
  if (close) {
    out.set(beast_http::field::connection, "close");
  } else if (request.version() == 10) {
    out.set(beast_http::field::connection, "keep-alive");
  }
  beast_http::response_serializer<beast_http::string_body> serializer(out);
  boost::system::error_code ec;
  // Most answers fit the socket's send buffer at once; only what is left waits for the client.
  while (!ec && !serializer.is_done()) beast_http::write_some(stream_.socket(), serializer, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
  // The time-out covers each write, so a slow reader keeps the connection only while it
  // keeps taking bytes.
  while (!ec && !serializer.is_done()) {
    stream_.expires_after(options_.writeTimeout);
    std::size_t n = 0;
    std::tie(ec, n) = co_await beast_http::async_write_some(stream_, serializer, kUseTuple);
  }
  stream_.expires_never();
  co_return !ec;
}

asio::awaitable<void> Connection::lingeringClose() {
  co_await stopWatch();
  boost::system::error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream_.expires_after(kLingerTime);
  // Small: this frame is held by every connection closing after its answer, which in a burst
  // of one-report connections is thousands at once; what a client still sends is rare.
  std::array<char, kLingerReadChunk> scratch;
  std::size_t dropped = 0;
  while (dropped < kLingerMaxBytes) {
    auto [ec, n] = co_await stream_.async_read_some(asio::buffer(scratch), kUseTuple);
    if (ec) break;
    dropped += n;
  }
  stream_.socket().close(ignored);
}

}  // namespace

Server::Server(boost::asio::any_io_executor executor, Handler handler, base::Logger& log, ServerOptions options)
    : executor_(std::move(executor)),
      handler_(std::move(handler)),
      log_(log),
      options_(options),
      acceptStrand_(asio::make_strand(executor_)),
      acceptor_(acceptStrand_),
      state_(std::make_shared<State>()) {}

base::Result<boost::asio::ip::tcp::endpoint> Server::listen(const std::string& listenAddr) {
  std::string_view trimmed = listenAddr;
  while (!trimmed.empty() && (trimmed.front() == ' ' || trimmed.front() == '\t')) trimmed.remove_prefix(1);
  while (!trimmed.empty() && (trimmed.back() == ' ' || trimmed.back() == '\t')) trimmed.remove_suffix(1);
  if (trimmed.empty()) return base::Error{"listen tcp: empty listen address", {}};
  auto split = splitHostPort(trimmed);
  if (!split) return split.error().wrapped(fmt::format("listen tcp: address {}", trimmed));

  boost::system::error_code ec;
  tcp::resolver resolver(executor_);
  auto results = resolver.resolve(split->host, split->port, tcp::resolver::passive, ec);
  if (ec) return base::Error{fmt::format("listen tcp {}: {}", trimmed, ec.message()), ec};

  // ":port" listens on every interface: one dual-stack IPv6 socket when the host has IPv6,
  // else IPv4 only. A named host listens on its first IPv4 address, or IPv6 when it has none.
  const bool wildcard = split->host.empty();
  std::vector<tcp::endpoint> candidates;
  for (const auto& entry : results) candidates.push_back(entry.endpoint());
  std::stable_sort(candidates.begin(), candidates.end(), [wildcard](const tcp::endpoint& a, const tcp::endpoint& b) {
    return wildcard ? (a.address().is_v6() && !b.address().is_v6()) : (a.address().is_v4() && !b.address().is_v4());
  });
  if (candidates.empty()) return base::Error{fmt::format("listen tcp {}: no address to listen on", trimmed), {}};

  base::Error last;
  for (const auto& endpoint : candidates) {
    if (acceptor_.is_open()) acceptor_.close(ec);
    const char* step = "socket";
    acceptor_.open(endpoint.protocol(), ec);
    if (!ec) {
      step = "setsockopt";
      acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    }
    if (!ec && wildcard && endpoint.address().is_v6()) acceptor_.set_option(asio::ip::v6_only(false), ec);
    if (!ec) {
      step = "bind";
      acceptor_.bind(endpoint, ec);
    }
    if (!ec) {
      step = "listen";
      acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    }
    if (!ec) {
      auto bound = acceptor_.local_endpoint(ec);
      if (!ec) return bound;
    }
    last = base::Error{fmt::format("listen tcp {}: {}: {}", trimmed, step, ec.message()), ec};
  }
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  return last;
}

boost::asio::awaitable<base::Error> Server::serve() {
  co_return co_await asio::co_spawn(acceptStrand_, acceptLoop(), asio::use_awaitable);
}

boost::asio::awaitable<base::Error> Server::acceptLoop() {
  if (!acceptor_.is_open()) co_return base::Error{"serve: not listening", asio::error::not_connected};
  std::chrono::milliseconds retry{0};
  for (;;) {
    // At the cap the next client waits in the listen backlog until a connection ends.
    while (options_.maxConnections > 0 && state_->connections.load() >= options_.maxConnections &&
           !state_->draining.load()) {
      asio::steady_timer pause(executor_, kAcceptCapPoll);
      co_await pause.async_wait(kUseTuple);
    }
    tcp::socket socket(asio::make_strand(executor_));
    auto [ec] = co_await acceptor_.async_accept(socket, kUseTuple);
    if (!ec && options_.acceptFault) {
      if (auto injected = options_.acceptFault()) {
        boost::system::error_code ignored;
        socket.close(ignored);
        ec = injected;
      }
    }
    if (ec) {
      if (endsAcceptLoop(ec)) {
        boost::system::error_code ignored;
        co_return base::Error{fmt::format("accept tcp {}: {}", endpointText(acceptor_.local_endpoint(ignored)), ec.message()),
                        ec};
      }
      retry = retry.count() == 0 ? kAcceptRetryMin : std::min(retry * 2, kAcceptRetryMax);
      log_.print("ERROR: accept failed: {}; retrying in {} ms", ec.message(), retry.count());
      asio::steady_timer pause(executor_, retry);
      co_await pause.async_wait(kUseTuple);
      continue;
    }
    retry = std::chrono::milliseconds{0};
    auto strand = socket.get_executor();
    auto watch = std::make_shared<PeerWatch>(strand);
    // Handlers run inside the session's coroutine, which the background read cancels through
    // this slot when the client goes away.
    auto slot = watch->cancelHandler.slot();
    asio::co_spawn(strand, session(std::move(socket), std::move(watch)),
                   asio::bind_cancellation_slot(slot, asio::detached));
  }
}

ServerStats Server::stats() const {
  return ServerStats{state_->connections.load(), state_->readBufferBytes.load(), state_->largestReadBuffer.load()};
}

bool Server::shuttingDown() const { return state_->draining.load(); }

void Server::shutdown() {
  if (state_->draining.exchange(true)) return;
  asio::post(acceptStrand_, [this] {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
  });
  // Connections between requests close now; the others close after their answer.
  std::lock_guard lock(state_->registryMutex);
  for (PeerWatch* watch = state_->registry; watch != nullptr; watch = watch->next) {
    asio::post(watch->strand, [watch = watch->shared_from_this()] {
      if (watch->waiting) watch->wake.cancel();
    });
  }
}

boost::asio::awaitable<void> Server::session(boost::asio::ip::tcp::socket socket, std::shared_ptr<PeerWatch> watch) {
  boost::system::error_code ec;
  auto peer = socket.remote_endpoint(ec);
  // Whatever one connection runs into ends that connection only: nothing thrown here may
  // reach the event loop.
  try {
    Connection connection(std::move(socket), std::move(watch), handler_, log_, options_, state_);
    connection.start();
    for (bool first = true; co_await connection.serveOne(first); first = false) {
    }
    connection.close();
  } catch (const std::exception& e) {
    log_.print("ERROR: connection from {} failed: {}", endpointText(peer), e.what());
  } catch (...) {
    log_.print("ERROR: connection from {} failed: unknown exception", endpointText(peer));
  }
}

}  // namespace quellhaven::http
