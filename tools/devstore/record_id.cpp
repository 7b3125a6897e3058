// Random and derived record ids, and UTC time stamps.
#include "record_id.hpp"

#include <fmt/format.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>
#include <ctime>
#include <stdexcept>

namespace quellhaven::devstore {
namespace {
// The order is part of the derived ids: a digest byte picks its character by position, so
// reordering or extending this text would rename every derived record.
constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
}

std::string newRecordId() {
  std::string id;
  id.reserve(kRecordIdLength);
  // One batch of 32 bytes normally fills the 15 places, but rejected bytes can leave it short, so
  // the loop draws again until the id is full.
  while (id.size() < kRecordIdLength) {
    std::array<unsigned char, 32> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
      throw std::runtime_error("random source failed");
    }
    for (unsigned char b : bytes) {
      // 252 = 7 * 36: dropping the last four byte values keeps every character equally likely.
      if (b < 252 && id.size() < kRecordIdLength) id.push_back(kAlphabet[b % kAlphabet.size()]);
    }
  }
  return id;
}

std::string derivedRecordId(std::string_view randomID) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(randomID.data()), randomID.size(), digest.data());
  std::string id(kRecordIdLength, 'a');
  // No byte is rejected here, because the same input must give the same id: a digest byte of 62
  // gives 62 % 36 = 26, the character '0'.
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = kAlphabet[digest[i] % kAlphabet.size()];
  return id;
}

bool isRecordId(std::string_view id) {
  if (id.size() != kRecordIdLength) return false;
  for (char c : id) {
    if (kAlphabet.find(c) == std::string_view::npos) return false;
  }
  return true;
}

std::string formatTimestamp(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  auto millis = duration_cast<milliseconds>(time.time_since_epoch()).count();
  auto seconds = millis / 1000;
  auto fraction = millis % 1000;
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder. For -1 ms,
  // seconds 0 and fraction -1 become -1 and 999, printed as 23:59:59.999 of the day before.
  if (fraction < 0) {
    fraction += 1000;
    seconds -= 1;
  }
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm utc{};
  gmtime_r(&t, &utc);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}Z", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                     utc.tm_hour, utc.tm_min, utc.tm_sec, fraction);
}

}  // namespace quellhaven::devstore
