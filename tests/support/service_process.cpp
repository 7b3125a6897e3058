/*
 * Starts the service binary as a child process on a free loopback port and talks to it over raw
 * connections. The constructor picks the port, hands it over through the environment and polls
 * until a connect succeeds; the request methods then reuse the stored endpoint. Each probe or
 * request blocks its caller and runs on an io_context of its own, so no connection or loop state
 * carries over between calls.
 */
#include "support/service_process.hpp"

#include "support/coro.hpp"

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>

namespace quellhaven::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

std::pair<std::string, std::vector<std::string>> serviceWithDescriptorLimit(unsigned descriptorLimit) {
  // The argument after the -c script becomes $0, so the shell never parses the binary's path as
  // script text. `&&` keeps the service from starting without its limit, and `exec` replaces the
  // shell, so killing or waiting for the child reaches the service itself.
  return {"/bin/sh", {"-c", fmt::format("ulimit -n {} && exec \"$0\"", descriptorLimit), QH_SERVICE_BINARY}};
}

// A limit of 0 means none is set: the binary is started directly, without the shell.
ServiceProcess::ServiceProcess(std::map<std::string, std::string> env) : ServiceProcess(std::move(env), 0) {}

ServiceProcess::ServiceProcess(std::map<std::string, std::string> env, unsigned descriptorLimit) {
  unsigned short port = freeLoopbackPort();
  endpoint_ = asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port);
  // Overwrites a LISTEN_ADDR given by the caller, since the probes and requests go to endpoint_.
  env["LISTEN_ADDR"] = "127.0.0.1:" + std::to_string(port);
  if (descriptorLimit == 0) {
    process_ = std::make_unique<ChildProcess>(QH_SERVICE_BINARY, std::vector<std::string>{}, env);
  } else {
    auto [program, args] = serviceWithDescriptorLimit(descriptorLimit);
    process_ = std::make_unique<ChildProcess>(program, args, env);
  }
  // A generous bound: under the sanitizers on a busy machine start-up alone can take seconds.
  const auto until = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < until) {
    // A child that has already exited ends the wait at once instead of using up the 15 s.
    if (process_->waitExit(0ms).has_value()) break;
    asio::io_context io;
    // The endpoint is a by-value parameter, not a capture: parameters are copied into the
    // coroutine frame, while captures would live in the temporary lambda.
    auto connected = runFor<bool>(
        io,
        [](asio::ip::tcp::endpoint at) -> asio::awaitable<bool> {
          auto client = co_await RawClient::connect(at, 500ms);
          co_return static_cast<bool>(client);
        }(endpoint_),
        2s);
    if (connected.value_or(false)) return;
    std::this_thread::sleep_for(20ms);
  }
  ADD_FAILURE() << "the service did not start listening: " << process_->output();
}

// `limit` bounds the connect, the write and the read separately, and limit + 2 s bounds them
// together: with 20 s, the whole exchange gets 22 s. The elapsed time includes connecting.
TimedAnswer ServiceProcess::send(const std::string& bytes, std::chrono::milliseconds limit) const {
  TimedAnswer answer;
  const auto started = std::chrono::steady_clock::now();
  asio::io_context io;
  auto result = runFor<base::Result<RawResponse>>(
      io,
      [](asio::ip::tcp::endpoint at, std::string text, std::chrono::milliseconds wait)
          -> asio::awaitable<base::Result<RawResponse>> {
        auto client = co_await RawClient::connect(at, wait);
        if (!client) co_return client.error();
        if (auto sent = co_await client->send(text, wait); !sent) co_return sent.error();
        auto response = co_await client->readResponse(false, wait);
        client->close();
        co_return response;
      }(endpoint_, bytes, limit),
      limit + 2s);
  answer.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  // Two layers can fail: the outer optional is empty when the coroutine gave no result, and the
  // inner Result carries a connect, write or read error. Both leave status at 0.
  if (!result) {
    answer.error = "no result";
  } else if (!*result) {
    answer.error = result->error().message;
  } else {
    answer.response = std::move(result->value());
    // Read from answer.response, because the result's own value has just been moved from.
    answer.status = answer.response.result_int();
    answer.body = answer.response.body();
  }
  return answer;
}

TimedAnswer ServiceProcess::request(const std::string& method, const std::string& target, const std::string& body,
                                    std::chrono::milliseconds limit) const {
  return send(requestText(method, target, {}, body), limit);
}

bool ServiceProcess::answersHealthz() const {
  if (process_->waitExit(0ms).has_value()) return false;
  return request("GET", "/healthz", "", 5s).status != 0;
}

std::string reportJson(const std::string& randomID, const std::string& status) {
  // Doubled braces are fmt's escape for literal ones. Every status but "installing" gets an
  // exit_code of 0. The values are inserted unescaped, so they must not hold quotes or
  // backslashes.
  return fmt::format(R"({{"random_id":"{}","type":"lxc","nsapp":"nginx","status":"{}","os_type":"debian"{}}})",
                     randomID, status, status == "installing" ? "" : R"(,"exit_code":0)");
}

}  // namespace quellhaven::testing
