// StoreUnderTest: the store client the store's own tests drive (an HTTP client and a PBClient
// on a loop of their own) against a loopback store: PocketBase, or a scripted one. Used by
// tests/store/ and tests/dashboard/.
#pragma once

#include "store/http_client.hpp"
#include "store/pb_client.hpp"
#include "support/coro.hpp"
#include "support/pocketbase_server.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>

#include <chrono>
#include <optional>
#include <string>

namespace quellhaven::testing {

class StoreUnderTest {
 public:
  // The service account the tests use: "_superusers", "svc@example.com", "pw", records in
  // "telemetry", at `baseURL`.
  static store::PBSettings settingsFor(std::string baseURL);
  // The service account of a real PocketBase, reached through its fault proxy.
  static store::PBSettings settingsFor(const PocketBaseServer& pb);

  // (Re)builds the HTTP client (on the base URL without trailing slashes, bounded by
  // `requestTimeout`) and the store client on `settings`; a new client holds no token.
  store::PBClient& connect(store::PBSettings settings, std::chrono::nanoseconds requestTimeout,
                           store::PBClient::Clock clock = {});
  // The client of the last connect(); connect() must have been called.
  store::PBClient& pb() { return *pb_; }
  bool connected() const { return pb_.has_value(); }
  // Drops the clients (before the store they talk to goes away).
  void disconnect();

  // Runs `op` on the loop until it finishes, failing the test after `limit`; the loop is then
  // ready for the next run.
  template <class T>
  std::optional<T> run(boost::asio::awaitable<T> op, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto result = runFor(io_, std::move(op), limit);
    io_.restart();
    return result;
  }

  boost::asio::io_context& io() { return io_; }
  boost::asio::ssl::context& tls() { return tls_; }

 private:
  boost::asio::io_context io_;
  boost::asio::ssl::context tls_{boost::asio::ssl::context::tls_client};
  std::optional<store::HttpClient> http_;
  std::optional<store::PBClient> pb_;
};

}  // namespace quellhaven::testing
