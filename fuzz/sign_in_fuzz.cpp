// The store's answer to a sign-in, through the token decoder.
#include "fuzz_support.hpp"

#include "store/json_answer.hpp"

using namespace quellhaven;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto token = store::decodeAuthToken(fuzz::asText(data, size));
  if (!token) fuzz::require(!token.error().message.empty(), "a decoding failure without a reason");
  return 0;
}
