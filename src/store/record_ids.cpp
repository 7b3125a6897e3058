// Deriving record ids from random_id.
#include "store/record_ids.hpp"

#include <openssl/sha.h>

#include <array>

namespace quellhaven::store {

std::string recordIdFor(std::string_view randomID) {
  constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(randomID.data()), randomID.size(), digest.data());
  std::string id(15, 'a');
  // The alphabet's order fixes the result: byte 200 gives 200 % 36 = 20, so 'u'. Reordering it
  // would give known installations different ids.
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
