// FakeHttpServer: a scripted HTTP/1.1 server on 127.0.0.1 (port 0), plain or TLS, for tests of
// the code that talks to upstream servers. It runs on its own thread, answers every request
// the way the test scripted it and records every request and connection it saw.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace quellhaven::testing {

struct RecordedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order, as sent
  std::string body;
  std::size_t connection = 0;  // 1-based number of the connection it arrived on

  // The first value of the header `name` (any case), nullopt when absent.
  std::optional<std::string> header(std::string_view name) const;
};

// What the server does with one request.
struct FakeAnswer {
  enum class Action {
    respond,  // send the answer below
    hang,     // never answer; keep the connection until the client closes it
    close,    // close the connection without answering
  };
  Action action = Action::respond;
  unsigned status = 200;
  std::optional<std::string> reason;  // the standard phrase when unset
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // "Content-Length" is added unless a length or transfer coding is among the headers
  std::optional<std::string> raw;  // when set, these bytes are sent instead of a built answer
  std::chrono::milliseconds delay{0};  // waited before acting
  bool closeAfter = false;  // close the connection right after answering (without announcing it)

  static FakeAnswer json(unsigned status, std::string body);
  static FakeAnswer text(unsigned status, std::string body);
  static FakeAnswer rawBytes(std::string bytes);
  static FakeAnswer hang();
  static FakeAnswer close();

  FakeAnswer&& after(std::chrono::milliseconds wait) && {
    delay = wait;
    return std::move(*this);
  }
  FakeAnswer&& withHeader(std::string name, std::string value) && {
    headers.emplace_back(std::move(name), std::move(value));
    return std::move(*this);
  }
  FakeAnswer&& thenClose() && {
    closeAfter = true;
    return std::move(*this);
  }
};

class FakeHttpServer {
 public:
  // Decides the answer to every request (runs on the server's thread).
  using Handler = std::function<FakeAnswer(const RecordedRequest&)>;

  // Plain HTTP.
  FakeHttpServer();
  // HTTPS with the certificate and key loaded into `tls` (which must outlive the server).
  explicit FakeHttpServer(boost::asio::ssl::context& tls);
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  unsigned short port() const { return port_; }
  // "http://127.0.0.1:<port>" (or https).
  std::string baseURL() const;

  // Answers are used in order, one per request; when none is left the default answer is
  // used (initially 200 with the JSON body {}). A handler, once set, decides instead.
  void push(FakeAnswer answer);
  void setDefault(FakeAnswer answer);
  void setHandler(Handler handler);

  std::vector<RecordedRequest> requests() const;
  std::size_t requestCount() const;
  std::size_t connectionsAccepted() const;
  // Connections whose client closed them (end of stream or reset seen by the server).
  std::size_t connectionsClosedByClient() const;

  // Waits up to `limit` until `condition` holds (checked whenever the server records
  // something, and every 10 ms); returns whether it did. Call from the test's thread.
  bool waitUntil(const std::function<bool()>& condition,
                 std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
  bool waitForRequests(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

 private:
  struct Connection;

  void start();
  FakeAnswer answerFor(const RecordedRequest& request);
  void record(RecordedRequest request);
  void noteClosedByClient();

  boost::asio::io_context io_;
  boost::asio::ssl::context* tls_ = nullptr;
  boost::asio::ip::tcp::acceptor acceptor_;
  unsigned short port_ = 0;

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::deque<FakeAnswer> queue_;
  FakeAnswer default_;
  Handler handler_;
  std::vector<RecordedRequest> requests_;
  std::size_t accepted_ = 0;
  std::size_t closedByClient_ = 0;

  std::thread thread_;
};

}  // namespace quellhaven::testing
