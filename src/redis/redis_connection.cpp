// One Redis connection: command encoding, open (dial, AUTH, SELECT) and one exchange.
#include "redis/redis_connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <hiredis/hiredis.h>

#include <new>

namespace quellhaven::redis {

namespace asio = boost::asio;

base::Error redisIoError(std::string_view step, boost::system::error_code ec) {
  return base::Error{fmt::format("redis {}: {}", step, ec.message()), ec};
}

// The pointers in argv borrow from `args`, and the lengths go with them, so an argument may hold
// spaces or zero bytes. {"GET", "a b"} becomes "*2\r\n$3\r\nGET\r\n$3\r\na b\r\n".
std::string formatCommand(const std::vector<std::string>& args) {
  std::vector<const char*> argv;
  std::vector<std::size_t> lengths;
  argv.reserve(args.size());
  lengths.reserve(args.size());
  for (const auto& arg : args) {
    argv.push_back(arg.data());
    lengths.push_back(arg.size());
  }
  char* formatted = nullptr;
  int length = redisFormatCommandArgv(&formatted, static_cast<int>(args.size()), argv.data(), lengths.data());
  if (length < 0 || formatted == nullptr) throw std::bad_alloc();
  std::string packet(formatted, static_cast<std::size_t>(length));
  // hiredis allocated the buffer, so it is freed its way, and only after the copy into `packet`.
  redisFreeCommand(formatted);
  return packet;
}

// Parses before it reads: one read can bring in several replies of a pipeline's batch, and waiting
// for more bytes while a whole reply is buffered could hang until the deadline. A reply served
// from the buffer alone leaves replyStarted false, which is why RedisPipeline also checks that
// nothing was answered before it resends.
asio::awaitable<Exchange> readReply(RedisConnection& connection) {
  Exchange result;
  auto tuple = asio::as_tuple(asio::use_awaitable);
  for (;;) {
    auto next = connection.reader.next();
    if (!next) {
      result.reply = next.error();
      co_return result;
    }
    // An empty optional means the reply is still incomplete, not that it is nil.
    if (*next) {
      result.reply = std::move(**next);
      co_return result;
    }
    // An end of stream comes back as readError too, so a server that closed the connection ends
    // the loop here.
    auto [readError, got] = co_await connection.stream.tcp().async_read_some(asio::buffer(connection.buffer), tuple);
    if (readError) {
      result.reply = redisIoError("read", readError);
      co_return result;
    }
    result.replyStarted = true;
    // The reader keeps at most one capped reply; past the cap next() fails and the exchange
    // ends here, with the rest of the reply unread.
    connection.reader.feed(connection.buffer.data(), got);
  }
}

asio::awaitable<Exchange> exchange(RedisConnection& connection, const base::Context& context,
                                   const std::vector<std::string>& args) {
  // The write below only refers to these bytes; held in the coroutine's frame, they outlive it.
  std::string packet = formatCommand(args);
  // Set anew for each exchange, because a pooled connection still carries the deadline of its
  // previous command.
  connection.stream.expiresAt(context.deadline());
  auto [writeError, written] =
      co_await asio::async_write(connection.stream.tcp(), asio::buffer(packet), asio::as_tuple(asio::use_awaitable));
  if (writeError) {
    Exchange failed;
    failed.reply = redisIoError("write", writeError);
    co_return failed;
  }
  co_return co_await readReply(connection);
}

asio::awaitable<base::Result<std::unique_ptr<RedisConnection>>> openConnection(const asio::any_io_executor& executor,
                                                                               const RedisEndpoint& endpoint,
                                                                               const net::Peer& peer,
                                                                               const net::ConnectionOptions& options,
                                                                               const base::Context& context) {
  auto connection = std::make_unique<RedisConnection>(executor);
  if (auto failed = co_await net::dial(connection->stream, peer, context.deadline(), options)) {
    co_return redisIoError("connect", failed->code);
  }

  // Captures by reference, which holds because each call is awaited before openConnection returns.
  auto setup = [&](std::vector<std::string> args, std::string_view what) -> asio::awaitable<base::Result<void>> {
    auto done = co_await exchange(*connection, context, args);
    if (!done.reply) co_return done.reply.error();
    // To exchange() an error reply is a success; here it must stop the connection from being
    // handed out.
    if (done.reply->kind == RedisReply::Kind::error) {
      co_return base::Error{fmt::format("redis {} failed: {}", what, done.reply->text), {}};
    }
    co_return base::Result<void>{};
  };
  // A user without a password sends no AUTH at all. AUTH goes before SELECT, which a server that
  // demands a password would otherwise refuse.
  if (!endpoint.password.empty()) {
    std::vector<std::string> auth{"AUTH"};
    if (!endpoint.user.empty()) auth.push_back(endpoint.user);
    auth.push_back(endpoint.password);
    if (auto done = co_await setup(std::move(auth), "AUTH"); !done) co_return done.error();
  }
  // A new connection starts on database 0, so that one needs no round trip.
  if (endpoint.database != 0) {
    // (Argument lists are built before the co_await: GCC 12 mishandles braced lists there.)
    std::vector<std::string> select{"SELECT", std::to_string(endpoint.database)};
    if (auto done = co_await setup(std::move(select), "SELECT"); !done) co_return done.error();
  }
  co_return std::move(connection);
}

}  // namespace quellhaven::redis
