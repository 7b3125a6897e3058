// REDIS_URL values through the URL parser. A failure must not quote the URL (it may hold a
// password).
#include "fuzz_support.hpp"

#include "redis/redis_url.hpp"

using namespace quellhaven;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view url = fuzz::asText(data, size);
  auto endpoint = redis::parseRedisURL(url);
  if (!endpoint) {
    const std::string& message = endpoint.error().message;
    fuzz::require(!message.empty(), "a failure without a reason");
    // The fixed reasons hold no "://", so an input with one can only show up if it was echoed.
    if (url.find("://") != std::string_view::npos) {
      fuzz::require(message.find(url) == std::string::npos, "the error repeats the URL");
    }
    return 0;
  }
  fuzz::require(!endpoint->host.empty(), "an endpoint without a host");
  fuzz::require(endpoint->database >= 0, "a negative database");
  return 0;
}
