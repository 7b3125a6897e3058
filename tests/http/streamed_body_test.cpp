// Streamed answers over real sockets: chunked to HTTP/1.1 (the connection then serves the next
// request), delimited by the close to HTTP/1.0, headers alone to HEAD, and a source that fails
// midway cuts the body off rather than ending it as if complete.
#include "http/server.hpp"

#include "http/responses.hpp"
#include "support/coro.hpp"
#include "support/raw_client.hpp"
#include "support/test_server.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace quellhaven::http {
namespace {

namespace asio = boost::asio;
using testing::RawClient;
using testing::requestText;
using namespace std::chrono_literals;

// Serves "/stream" as the pieces given, then the end (or `failAfter` pieces, then an error);
// any other path a plain "plain" answer. Counts the source's calls.
struct StreamingHandler {
  std::vector<std::string> pieces;
  // The default is never reached, so the source does not fail. With 2, calls one and two give
  // pieces and the third gives the error.
  std::size_t failAfter = SIZE_MAX;
  // Shared by the struct, its handler and every body source, so a test can read the count while
  // the server still holds its copies.
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);

  Handler handler() const {
    // Captures copies, so the handler does not depend on this struct staying alive.
    return [pieces = pieces, failAfter = failAfter, calls = calls](Request& request) -> asio::awaitable<Response> {
      if (request.path != "/stream") co_return textError(beast_http::status::ok, "plain");
      Response response;
      response.headers.set(beast_http::field::content_type, "text/csv");
      // One position per response: each request starts again at the first piece. It sits behind a
      // pointer because the source's lambda is const and copies of it must advance together.
      auto next = std::make_shared<std::size_t>(0);
      response.bodySource = [pieces, failAfter, calls, next]() -> asio::awaitable<base::Result<std::string>> {
        ++*calls;
        // The position moves on before any return. With two pieces, the calls see 0, 1 and 2, and
        // the third gives the empty string that marks the end.
        const std::size_t at = (*next)++;
        // Tested before the end of the pieces, so a failAfter equal to their number gives an error
        // instead of a normal end.
        if (at >= failAfter) co_return base::Error{"the store went away", {}};
        std::string piece = at < pieces.size() ? pieces[at] : std::string();
        co_return base::Result<std::string>(boost::system::in_place_value, std::move(piece));
      };
      co_return response;
    };
  }
};

std::string joined(const std::vector<std::string>& pieces) {
  std::string all;
  for (const auto& piece : pieces) all += piece;
  return all;
}

// Holds the closure in its own parameter until the coroutine is done. The coroutine reads its
// captures through that closure, so it must not be destroyed earlier.
template <class Body>
void runClient(Body body) {
  asio::io_context io;
  // A failed assertion returns from this function only; the calling test goes on to its remaining
  // checks.
  ASSERT_TRUE(testing::runFor(io, body(), 10s)) << "the client did not finish";
}

TEST(StreamedBodyTest, ChunkedToHttp11AndTheConnectionServesTheNextRequest) {
  StreamingHandler streaming{{"App,Status", "\nnginx,failed", std::string(70000, 'x'), "\nlast"}};
  testing::TestServer server(streaming.handler());
  runClient([&]() -> asio::awaitable<void> {
    auto client = co_await RawClient::connect(server.endpoint());
    EXPECT_TRUE(client);
    // The ASSERT macros use a plain return, which a coroutine does not allow, so each fatal check
    // here is an EXPECT followed by co_return.
    if (!client) co_return;
    EXPECT_TRUE(co_await client->send(requestText("GET", "/stream")));
    auto answer = co_await client->readResponse();
    EXPECT_TRUE(answer);
    if (!answer) co_return;
    EXPECT_EQ(answer->result_int(), 200);
    EXPECT_EQ((*answer)[beast_http::field::transfer_encoding], "chunked");
    EXPECT_TRUE((*answer)[beast_http::field::content_length].empty());
    // Comparing with the joined text leaves open how the pieces were split into chunks.
    EXPECT_EQ(answer->body(), joined(streaming.pieces));
    // The same connection goes on.
    EXPECT_TRUE(co_await client->send(requestText("GET", "/other")));
    auto next = co_await client->readResponse();
    EXPECT_TRUE(next);
    if (next) {
      EXPECT_EQ(next->body(), "plain\n");
    }
  });
}

TEST(StreamedBodyTest, ToHttp10TheCloseEndsTheBody) {
  StreamingHandler streaming{{"one,", "two,", "three"}};
  testing::TestServer server(streaming.handler());
  runClient([&]() -> asio::awaitable<void> {
    auto client = co_await RawClient::connect(server.endpoint());
    EXPECT_TRUE(client);
    if (!client) co_return;
    // Asks for keep-alive on purpose: without a length or chunks, only the close can mark the end
    // of the body, so the server must refuse it.
    EXPECT_TRUE(co_await client->send("GET /stream HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
    auto raw = co_await client->readUntilClosed();
    EXPECT_TRUE(raw);
    if (!raw) co_return;
    const auto split = raw->find("\r\n\r\n");
    EXPECT_NE(split, std::string::npos);
    if (split == std::string::npos) co_return;
    const std::string head = raw->substr(0, split);
    EXPECT_EQ(head.find("Transfer-Encoding"), std::string::npos) << head;
    EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
    EXPECT_NE(head.find("Connection: close"), std::string::npos) << head;
    // Skips the four bytes of the blank line. An exact match also shows that no chunk sizes were
    // mixed into the body.
    EXPECT_EQ(raw->substr(split + 4), joined(streaming.pieces));
  });
}

TEST(StreamedBodyTest, HeadGetsTheHeadAloneAndTheSourceIsNeverAsked) {
  StreamingHandler streaming{{"a", "b"}};
  testing::TestServer server(streaming.handler());
  runClient([&]() -> asio::awaitable<void> {
    auto client = co_await RawClient::connect(server.endpoint());
    EXPECT_TRUE(client);
    if (!client) co_return;
    EXPECT_TRUE(co_await client->send(requestText("HEAD", "/stream")));
    // The head announces chunked although no chunk follows, so the reader has to know that this
    // answer has no body.
    auto answer = co_await client->readResponse(true);
    EXPECT_TRUE(answer);
    if (!answer) co_return;
    EXPECT_EQ(answer->result_int(), 200);
    EXPECT_EQ((*answer)[beast_http::field::transfer_encoding], "chunked");
    EXPECT_TRUE(answer->body().empty());
    // Any stray body bytes would be read as the start of this second answer and spoil it.
    EXPECT_TRUE(co_await client->send(requestText("GET", "/other")));
    auto next = co_await client->readResponse();
    EXPECT_TRUE(next);
    if (next) {
      EXPECT_EQ(next->body(), "plain\n") << "no body bytes were left on the wire";
    }
  });
  // The "/other" request does not touch the count, so zero here speaks for the HEAD request alone.
  EXPECT_EQ(streaming.calls->load(), 0);
}

TEST(StreamedBodyTest, ASourceThatFailsCutsTheBodyOffAndClosesTheConnection) {
  StreamingHandler streaming{{"first piece,", "second piece,", "never"}, 2};
  testing::TestServer server(streaming.handler());
  runClient([&]() -> asio::awaitable<void> {
    auto client = co_await RawClient::connect(server.endpoint());
    EXPECT_TRUE(client);
    if (!client) co_return;
    EXPECT_TRUE(co_await client->send(requestText("GET", "/stream")));
    // Reads raw bytes, since a chunked body without its last chunk is not a complete answer to
    // parse.
    auto raw = co_await client->readUntilClosed();
    EXPECT_TRUE(raw) << "the server closed the connection";
    if (!raw) co_return;
    EXPECT_NE(raw->find("first piece,"), std::string::npos);
    EXPECT_NE(raw->find("second piece,"), std::string::npos);
    EXPECT_EQ(raw->find("never"), std::string::npos);
    // A zero-size chunk is what ends a chunked body; sending it would make the truncated data look
    // whole.
    EXPECT_FALSE(raw->ends_with("0\r\n\r\n")) << "a cut-off body must not end as a complete one";
  });
  // The cut does not tell the client why, so the source's own message has to reach the server's
  // log.
  EXPECT_NE(server.log().text().find("the store went away"), std::string::npos) << server.log().text();
}

}  // namespace
}  // namespace quellhaven::http
