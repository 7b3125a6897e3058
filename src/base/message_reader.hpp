// Feeds a Beast HTTP parser from a stream inside the calling coroutine, for the server's
// connections and the store's HTTP client. Beast's own composed reads grow their buffer
// without bound (a chunk-size line or trailer section of any length) and let the parser's
// exceptions (a field longer than Beast can store) escape from a completion handler into
// io_context::run(); here both come back as error codes to the caller.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/system/error_code.hpp>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <stdexcept>

namespace quellhaven::base {

struct ReadLimits {
  // Unread bytes the buffer may hold while the header is incomplete. The parser's own
  // header_limit normally stops an oversized header first.
  std::size_t headerBytes = 1 << 20;
  // Unread bytes the buffer may hold once the header is done: the parser keeps only a
  // chunk-size line (with its extensions) or the trailer section, since body bytes go
  // straight into the body. More than this fails with bad_chunk.
  std::size_t framingBytes = 16 * 1024;
  // When non-zero, each socket read must complete within this time (progress, not the
  // whole message). Zero leaves the stream's current expiry in force.
  std::chrono::milliseconds perReadTimeout{0};
  // Bytes asked for by the first socket read. A read that fills what it asked for doubles
  // the next one's, up to kMaxReadChunk: small messages keep a small buffer, large ones
  // still arrive in few reads.
  std::size_t readChunk = 8192;
};

inline constexpr std::size_t kMaxReadChunk = 64 * 1024;

enum class ReadUntil { header, message };

// Reads from `stream` into `buffer` until `parser` has the whole header (ReadUntil::header)
// or the whole message. Returns no error on success, beast::http::error::end_of_stream when
// the peer closed before sending anything, header_limit for a header (or one field of it)
// too large, bad_chunk for chunk framing over limits.framingBytes, else the parser's or the
// stream's error. Bytes past the message stay in `buffer`. The lowest layer of `Stream` must
// be a beast::basic_stream when limits.perReadTimeout is used. `Parser` is a Beast
// http::parser or another class derived from http::basic_parser.
template <class Stream, class Parser>
boost::asio::awaitable<boost::system::error_code> readParsed(Stream& stream, boost::beast::flat_buffer& buffer,
                                                             Parser& parser, ReadUntil until, const ReadLimits& limits) {
  namespace beast_http = boost::beast::http;
  using boost::system::error_code;
  auto finished = [&] { return until == ReadUntil::header ? parser.is_header_done() : parser.is_done(); };
  std::size_t chunk = limits.readChunk;
  for (;;) {
    if (finished()) co_return error_code{};
    if (buffer.size() != 0) {
      error_code ec;
      std::size_t used = 0;
      try {
        used = parser.put(buffer.data(), ec);
      } catch (const std::length_error&) {
        // Beast stores field lengths in 16 bits and throws for longer ones.
        co_return parser.is_header_done() ? error_code(beast_http::error::bad_chunk)
                                          : error_code(beast_http::error::header_limit);
      }
      buffer.consume(used);
      if (ec && ec != beast_http::error::need_more) co_return ec;
      if (!ec) continue;  // progress: check whether that was enough
    }
    const std::size_t cap = parser.is_header_done() ? limits.framingBytes : limits.headerBytes;
    if (buffer.size() >= cap) {
      co_return parser.is_header_done() ? error_code(beast_http::error::bad_chunk)
                                        : error_code(beast_http::error::header_limit);
    }
    if (limits.perReadTimeout.count() > 0) boost::beast::get_lowest_layer(stream).expires_after(limits.perReadTimeout);
    const std::size_t asked = std::min(chunk, cap - buffer.size());
    auto [ec, n] = co_await stream.async_read_some(buffer.prepare(asked), boost::asio::as_tuple(boost::asio::use_awaitable));
    buffer.commit(n);
    if (n == asked) chunk = std::max(chunk, std::min(2 * chunk, kMaxReadChunk));
    if (ec == boost::asio::error::eof) {
      if (!parser.got_some()) co_return error_code(beast_http::error::end_of_stream);
      // A message whose body ends with the connection ends here; any other is cut short.
      error_code eofError;
      parser.put_eof(eofError);
      if (eofError) co_return eofError;
      continue;
    }
    if (ec) co_return ec;
  }
}

}  // namespace quellhaven::base
