/*
 * Runs dial and startTls against loopback peers that answer, refuse, ignore or stay silent, and
 * checks the failing step and its error code. The fixture owns the io_context and the stream:
 * dialFor makes a new stream, runs the coroutine on the loop and returns its DialError, where an
 * empty optional means success. Two tests that must act around or during the run start dial
 * themselves. The TLS fixture adds a server whose self-signed certificate names localhost.
 */
#include "net/dial.hpp"

#include "support/coro.hpp"
#include "support/fake_http_server.hpp"
#include "support/test_tls.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>

#include <optional>
#include <string>
#include <vector>

namespace quellhaven::net {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const auto kLoopback = asio::ip::make_address("127.0.0.1");

class DialTest : public ::testing::Test {
 protected:
  // Dials `peer` on a fresh stream; the stream is kept in stream_ for inspection.
  std::optional<DialError> dialFor(const Peer& peer, Clock::duration budget, const ConnectionOptions& options = {}) {
    // Replaces the stream of an earlier call, so a test can dial repeatedly in a loop without
    // carrying over an open socket or TLS state.
    stream_.emplace(io_.get_executor());
    io_.restart();  // a previous run may have left the loop stopped
    auto done = testing::runFor(io_, dial(*stream_, peer, Clock::now() + budget, options));
    // No result from the run must not look like success, which is an empty optional too, so it is
    // reported as a failure with a code the tests don't expect.
    if (!done) return DialError{DialStep::connect, asio::error::fault};
    return *done;
  }

  asio::io_context io_;
  // Declared after io_ so that it is destroyed first: its socket must not outlive the io_context
  // it belongs to.
  std::optional<Stream> stream_;
};

TEST_F(DialTest, ConnectsToGivenAddressesWithoutLookingTheNameUp) {
  testing::FakeHttpServer server;
  // A name that cannot be looked up: only the addresses are used.
  Peer peer{"not-looked-up.invalid", server.port(), nullptr, {tcp::endpoint(kLoopback, server.port())}};
  auto failed = dialFor(peer, 5s);
  EXPECT_FALSE(failed) << failed->code.message();
  EXPECT_TRUE(stream_->tcp().socket().is_open());
  EXPECT_FALSE(stream_->tls());
  // The kernel completes a connection before the server's code accepts it, so the count may lag
  // behind the finished dial and has to be waited for.
  EXPECT_TRUE(server.waitUntil([&] { return server.connectionsAccepted() == 1; }));
}

TEST_F(DialTest, LooksTheNameUp) {
  testing::FakeHttpServer server;
  // With no addresses given, dial has to resolve the host itself. A numeric host resolves without
  // a name server.
  auto failed = dialFor(Peer{"127.0.0.1", server.port(), nullptr, {}}, 5s);
  EXPECT_FALSE(failed) << failed->code.message();
}

TEST_F(DialTest, RefusedConnectionFailsInTheConnectStep) {
  unsigned short port;
  {
    // Port 0 lets the system pick a free port. The acceptor closes at the end of the block, which
    // leaves a port where nobody listens and a connection is refused.
    tcp::acceptor closed(io_, tcp::endpoint(kLoopback, 0));
    port = closed.local_endpoint().port();
  }
  auto failed = dialFor(Peer{"127.0.0.1", port, nullptr, {}}, 5s);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->step, DialStep::connect);
  EXPECT_EQ(failed->code, asio::error::connection_refused);
}

TEST_F(DialTest, ASocketThatCannotBeOpenedNamesTheCause) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_UNDEFINED__)
  // The sanitizers' runtime opens files of its own while checking; with no descriptor left
  // it reports errors that are not there.
  GTEST_SKIP() << "not under the sanitizers";
#endif
  unsigned short port;
  {
    tcp::acceptor closed(io_, tcp::endpoint(kLoopback, 0));
    port = closed.local_endpoint().port();
  }
  stream_.emplace(io_.get_executor());
  rlimit original{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &original), 0);
  // The limit affects new descriptors only, so those the io_context already holds go on working.
  // The hard limit is copied unchanged, which allows the soft one to be raised again afterwards.
  rlimit none = original;
  none.rlim_cur = 0;  // no new descriptor at all
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
  // The address is supplied, so no lookup can run out of descriptors first and the failure falls
  // in the connect step.
  auto done = testing::runFor(io_, dial(*stream_, Peer{"127.0.0.1", port, nullptr, {tcp::endpoint(kLoopback, port)}},
                                        Clock::now() + 5s, {}));
  // Restored before the assertions, because a failing ASSERT returns at once and would leave the
  // rest of the process unable to open anything.
  setrlimit(RLIMIT_NOFILE, &original);
  ASSERT_TRUE(done);
  ASSERT_TRUE(*done);
  EXPECT_EQ((*done)->step, DialStep::connect);
  EXPECT_EQ((*done)->code, boost::system::errc::too_many_files_open) << (*done)->code.message();
}

// A listener whose queue of connections is full: the kernel drops further connection attempts
// unanswered, as a blackhole would.
class FullListener {
 public:
  explicit FullListener(asio::io_context& io) : acceptor_(io) {
    acceptor_.open(tcp::v4());
    acceptor_.bind(tcp::endpoint(kLoopback, 0));
    // Even with a backlog of 0 the kernel may still queue a connection, so several fillers follow
    // to use up the room.
    acceptor_.listen(0);
    for (int i = 0; i < 4; ++i) {
      // The vector may move its sockets when it grows, so this reference is good for the current
      // round only.
      auto& filler = fillers_.emplace_back(io);
      filler.open(tcp::v4());
      // Keeps the connect call below from blocking the constructor once the queue is full and an
      // attempt goes unanswered.
      filler.non_blocking(true);
      // Straight to the system: Asio's own connect would wait for the answer that never comes.
      auto to = acceptor_.local_endpoint();
      ::connect(filler.native_handle(), to.data(), static_cast<socklen_t>(to.size()));
    }
  }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }

 private:
  tcp::acceptor acceptor_;
  // Held as long as the listener, since closing them would give up the connections that fill the
  // queue.
  std::vector<tcp::socket> fillers_;
};

TEST_F(DialTest, ConnectToAListenerThatNeverAnswersTimesOut) {
  FullListener listener(io_);
  struct Case {
    std::string name;
    Clock::duration budget;
    std::chrono::milliseconds connectTimeout;
  };
  // In the second row the budget of 30 s lies far beyond the 2 s bound checked below, so only the
  // connect time-out of 200 ms can end the dial soon enough.
  const Case cases[] = {
      {"the operation's deadline", 200ms, 0ms},
      {"the connect time-out", 30s, 200ms},
  };
  for (const auto& c : cases) {
    ConnectionOptions options;
    options.connectTimeout = c.connectTimeout;
    const auto start = Clock::now();
    auto failed = dialFor(Peer{"127.0.0.1", listener.port(), nullptr, {}}, c.budget, options);
    ASSERT_TRUE(failed) << c.name;
    EXPECT_EQ(failed->step, DialStep::connect) << c.name;
    // Both limits give the same code, so a caller can't tell from it which one ran out.
    EXPECT_EQ(failed->code, boost::beast::error::timeout) << c.name << ": " << failed->code.message();
    EXPECT_LT(Clock::now() - start, 2s) << c.name;
  }
}

// Accepts connections (the kernel does it) and never says a word: a TLS handshake waits for ever.
class SilentListener {
 public:
  // Nothing here calls accept: the connection completes in the kernel's queue, which takes the
  // dial past the connect step and into the handshake.
  explicit SilentListener(asio::io_context& io) : acceptor_(io, tcp::endpoint(kLoopback, 0)) {}
  unsigned short port() const { return acceptor_.local_endpoint().port(); }

 private:
  tcp::acceptor acceptor_;
};

TEST_F(DialTest, HandshakeWithASilentServerTimesOut) {
  SilentListener listener(io_);
  // Needs no trusted authority, because the handshake stalls before a certificate arrives.
  asio::ssl::context client(asio::ssl::context::tls_client);
  ConnectionOptions options;
  options.handshakeTimeout = 200ms;
  const auto start = Clock::now();
  auto failed = dialFor(Peer{"localhost", listener.port(), &client, {tcp::endpoint(kLoopback, listener.port())}}, 30s,
                        options);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->step, DialStep::handshake);
  EXPECT_EQ(failed->code, boost::beast::error::timeout) << failed->code.message();
  EXPECT_LT(Clock::now() - start, 2s);
}

TEST_F(DialTest, CancellationEndsADialPromptly) {
  SilentListener listener(io_);
  asio::ssl::context client(asio::ssl::context::tls_client);
  Stream stream(io_.get_executor());
  Peer peer{"localhost", listener.port(), &client, {tcp::endpoint(kLoopback, listener.port())}};
  asio::cancellation_signal cancel;
  // The outer optional tells whether the handler ran at all, the inner one is what dial returned.
  // An empty inner value would mean that the dial succeeded.
  std::optional<std::optional<DialError>> outcome;
  asio::co_spawn(io_, dial(stream, peer, Clock::now() + 30s, {}),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, std::optional<DialError> r) {
                   // A cancelled dial must report a DialError like other failures, not throw out
                   // of the coroutine.
                   EXPECT_FALSE(e);
                   outcome = r;
                 }));
  asio::steady_timer later(io_, 100ms);
  // After 100 ms a loopback connection is long made, so the signal arrives during the handshake.
  // It is emitted from a handler on the loop that runs the dial, since a cancellation signal isn't
  // thread-safe.
  later.async_wait([&](boost::system::error_code) { cancel.emit(asio::cancellation_type::terminal); });
  // Returns early once the work is done. If the signal had no effect, the 30 s deadline would
  // still be pending after 5 s and outcome would stay empty.
  io_.run_for(5s);
  ASSERT_TRUE(outcome);
  ASSERT_TRUE(*outcome);
  EXPECT_EQ((*outcome)->step, DialStep::handshake);
  EXPECT_EQ((*outcome)->code, asio::error::operation_aborted) << (*outcome)->code.message();
}

class DialTlsTest : public DialTest {
 protected:
  // The order of these members matters: the certificate feeds the server's context, and the server
  // uses that context, so each must be built before the next and destroyed after it.
  testing::TestCertificate certificate_ = testing::makeSelfSignedCertificate("localhost");
  asio::ssl::context serverTls_ = testing::serverContext(certificate_);
  testing::FakeHttpServer server_{serverTls_};
  asio::ssl::context trusting_{asio::ssl::context::tls_client};

  // A self-signed certificate is its own authority. Trusting it here lets the chain verify, so a
  // refusal comes down to the host name.
  void SetUp() override { trusting_.add_certificate_authority(asio::buffer(certificate_.certificatePem)); }
  tcp::endpoint address() const { return tcp::endpoint(kLoopback, server_.port()); }
};

// From the first byte (dial) or after a plain connect (startTls), the certificate must name
// the host asked for.
TEST_F(DialTlsTest, CertificateMustNameTheHost) {
  struct Case {
    std::string host;
    bool upgradeLater;
    bool ok;
  };
  const Case cases[] = {
      {"localhost", false, true},
      {"127.0.0.1", false, false},
      {"other.test", false, false},
      {"localhost", true, true},
      {"other.test", true, false},
  };
  for (const auto& c : cases) {
    const std::string name = c.host + (c.upgradeLater ? " upgraded" : " from the start");
    // Without a context dial stops after the plain connection, and startTls later upgrades that
    // same stream.
    Peer peer{c.host, server_.port(), c.upgradeLater ? nullptr : &trusting_, {address()}};
    auto failed = dialFor(peer, 5s);
    boost::system::error_code handshakeError;
    if (failed) {
      EXPECT_EQ(failed->step, DialStep::handshake) << name;
      handshakeError = failed->code;
    } else if (c.upgradeLater) {
      io_.restart();
      auto upgraded = testing::runFor(io_, startTls(*stream_, trusting_, c.host, Clock::now() + 5s, {}));
      ASSERT_TRUE(upgraded) << name;
      handshakeError = *upgraded;
    }
    // Holds for failed handshakes as well, so tls() says that the stream has a TLS layer, not that
    // the peer was verified.
    EXPECT_TRUE(stream_->tls()) << name;
    if (c.ok) {
      EXPECT_FALSE(handshakeError) << name << ": " << handshakeError.message();
    } else {
      ASSERT_TRUE(handshakeError) << name;
      // The text from OpenSSL separates a rejected certificate from other handshake failures, such
      // as a time-out or a dropped connection.
      EXPECT_NE(handshakeError.message().find("certificate verify failed"), std::string::npos)
          << name << ": " << handshakeError.message();
    }
  }
  // Neither dial nor startTls sends an HTTP request by itself, even when the handshake succeeds.
  EXPECT_EQ(server_.requestCount(), 0u);
}

}  // namespace
}  // namespace quellhaven::net
