// The store's answer to a sign-in, through the token decoder, and the token (or the answer
// itself, as a token) through the reading of its expiry.
#include "fuzz_support.hpp"

#include "store/json_answer.hpp"
#include "store/token_expiry.hpp"

using namespace quellhaven;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::asText(data, size);
  auto token = store::decodeAuthToken(text);
  if (!token) fuzz::require(!token.error().message.empty(), "a decoding failure without a reason");
  for (std::string_view candidate : {text, token ? std::string_view(*token) : std::string_view()}) {
    auto exp = store::tokenExpiry(candidate);
    if (exp) fuzz::require(exp->time_since_epoch().count() >= 0, "an expiry before the epoch");
  }
  return 0;
}
