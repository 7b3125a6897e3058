// Deriving record ids from random_id.
#include "store/record_ids.hpp"

#include <openssl/sha.h>

#include <array>

namespace quellhaven::store {

std::string recordIdFor(std::string_view randomID) {
  constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  // The low-level calls, deprecated in OpenSSL 3: SHA256() goes through EVP, which looks the
  // algorithm up on every call and cost about as much as the rest of a report's store write.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  SHA256_CTX context;
  SHA256_Init(&context);
  SHA256_Update(&context, randomID.data(), randomID.size());
  SHA256_Final(digest.data(), &context);
#pragma GCC diagnostic pop
  std::string id(15, 'a');
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = kAlphabet[digest[i] % kAlphabet.size()];
  return id;
}

void RecordIds::refuse(std::string_view cause) {
  // The exchange sets the flag and returns its old value in one step, so of several threads
  // refused together just one logs.
  if (refused_.exchange(true)) return;
  log_.print("WARN: the collection refuses record ids derived from random_id ({}); records get the store's own ids",
             cause);
}

}  // namespace quellhaven::store
