// FaultProxy: an HTTP/1.1 proxy on 127.0.0.1 in front of a real server (PocketBase in the
// tests), for what that server cannot do on demand: slow answers, error statuses, connections
// dropped unanswered, or an answer of the test's own for chosen requests. It also counts what
// passes through (requests by method and path, records returned by list reads). Runs on its
// own thread; every member is safe from any thread.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quellhaven::testing {

// Faults applied to every request from the moment they are set.
struct FaultSettings {
  std::int64_t delayMs = 0;      // wait this long before forwarding (or failing) each request
  int failStatus = 0;            // answer every request with this status instead (0: forward)
  bool dropConnections = false;  // close every connection once its request is read, unanswered
  // Forward as usual, then hold the server's answer this long before passing it on: a store
  // that carries a write out and answers past the client's deadline.
  std::int64_t lateAnswerMs = 0;
};

// One request as the proxy saw it, and the status it answered (0: none).
struct ProxiedRequest {
  std::string method;
  std::string target;
  std::string body;
  unsigned status = 0;
};

// An answer the test gives in place of the server's.
struct ProxyAnswer {
  unsigned status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

class FaultProxy {
 public:
  // Decides, for one request, whether the test answers it (nullopt: the server does). Runs on
  // the proxy's thread.
  using Interceptor = std::function<std::optional<ProxyAnswer>(const ProxiedRequest&)>;

  // Starts listening on a free loopback port; forwards to `upstream`.
  explicit FaultProxy(boost::asio::ip::tcp::endpoint upstream);
  ~FaultProxy();
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  boost::asio::ip::tcp::endpoint endpoint() const { return endpoint_; }
  std::string baseURL() const;

  void set(FaultSettings faults);
  FaultSettings get() const;
  void setInterceptor(Interceptor interceptor);

  // Every request seen since the last resetCounts(), oldest first.
  std::vector<ProxiedRequest> requests() const;
  // Requests whose "METHOD path" (the target without its query) starts with `prefix`, e.g.
  // "POST /api/batch" or "GET /api/collections/x/records".
  std::size_t count(const std::string& prefix) const;
  // Records returned by list reads (the "items" of answers to GET .../records?...).
  std::int64_t itemsListed() const;
  void resetCounts();

 private:
  struct Session;
  friend struct Session;

  void record(ProxiedRequest request, std::int64_t items);

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::ip::tcp::endpoint upstream_;
  boost::asio::ip::tcp::endpoint endpoint_;

  mutable std::mutex mu_;
  FaultSettings faults_;
  Interceptor interceptor_;
  std::vector<ProxiedRequest> requests_;
  std::int64_t itemsListed_ = 0;

  std::thread thread_;
};

}  // namespace quellhaven::testing
