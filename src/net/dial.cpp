// dial and startTls: the only code that opens outbound connections.
#include "net/dial.hpp"

#include "net/name_lookup.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>

namespace quellhaven::net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

// Compares the limit with the time left instead of adding it first, so a huge limit cannot
// overflow the clock. With 5 s left, a limit of 10 s gives back the deadline itself and 2 s gives
// now + 2 s. Callers test the result for equality with the deadline, so it must come back
// unchanged. A deadline already passed is returned as it is.
Clock::time_point phaseDeadline(Clock::time_point deadline, std::chrono::milliseconds limit) {
  if (limit <= std::chrono::milliseconds::zero()) return deadline;
  auto now = Clock::now();
  if (limit >= deadline - now) return deadline;
  return now + limit;
}

asio::awaitable<error_code> startTls(Stream& stream, asio::ssl::context& context, const std::string& host,
                                     Clock::time_point deadline, const ConnectionOptions& options) {
  auto& tls = stream.layerTls(context);
  error_code notAddress;
  // Parsed only for the error: a set notAddress means that host is a name.
  asio::ip::make_address(host, notAddress);
  // Server name indication carries host names only, never addresses.
  if (notAddress && SSL_set_tlsext_host_name(tls.native_handle(), host.c_str()) != 1) {
    co_return error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category());
  }
  tls.set_verify_mode(asio::ssl::verify_peer);
  // verify_peer checks the chain and this callback checks the name; without it a trusted
  // certificate issued for another host would be accepted. Both must be set before the handshake
  // starts.
  tls.set_verify_callback(asio::ssl::host_name_verification(host));
  const auto limit = phaseDeadline(deadline, options.handshakeTimeout);
  // When the deadline comes first, the stream's expiry is left alone; dial has already set it to
  // the deadline by then.
  if (limit != deadline) stream.expiresAt(limit);
  auto [ec] = co_await tls.async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  if (limit != deadline) stream.expiresAt(deadline);
  co_return ec;
}

asio::awaitable<std::optional<DialError>> dial(Stream& stream, const Peer& peer, Clock::time_point deadline,
                                               ConnectionOptions options) {
  std::vector<tcp::endpoint> looked;
  if (peer.addresses.empty()) {
    auto [lookupError, endpoints] = co_await lookupEndpoints(stream.tcp().get_executor(), peer.host, peer.port,
                                                             phaseDeadline(deadline, options.lookupTimeout));
    if (lookupError) co_return DialError{DialStep::lookup, lookupError};
    looked = std::move(endpoints);
  }
  // Binds to one of the two lists without a copy, so peer must stay alive through the connect.
  const auto& endpoints = peer.addresses.empty() ? looked : peer.addresses;
  const auto connectLimit = phaseDeadline(deadline, options.connectTimeout);
  stream.expiresAt(connectLimit);
  auto [connectError, endpoint] = co_await stream.tcp().async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
  if (connectError == asio::error::operation_aborted && !stream.tcp().socket().is_open() && !endpoints.empty()) {
    // A socket that could not even be opened (out of descriptors, say) reaches us as
    // "operation aborted"; opening one again names the cause.
    error_code openError;
    // If opening works, the abort had another cause, such as a cancelled caller, and the original
    // code is returned below.
    stream.tcp().socket().open(endpoints.front().protocol(), openError);
    error_code ignored;
    stream.tcp().socket().close(ignored);
    if (openError) co_return DialError{DialStep::connect, openError};
  }
  if (connectError) co_return DialError{DialStep::connect, connectError};
  // Lifts the shorter connect limit, which would otherwise also cut off the handshake and later
  // reads and writes.
  if (connectLimit != deadline) stream.expiresAt(deadline);
  error_code ignored;
  // Sends small writes at once instead of holding them back to be merged. A failure here costs
  // only latency, so it is ignored.
  stream.tcp().socket().set_option(tcp::no_delay(true), ignored);
  if (peer.tls) {
    if (auto handshakeError = co_await startTls(stream, *peer.tls, peer.host, deadline, options)) {
      co_return DialError{DialStep::handshake, handshakeError};
    }
  }
  co_return std::nullopt;
}

}  // namespace quellhaven::net
