// What a failed store write means for a queued report: try again, or refused for good.
#include "spool/delivery.hpp"

#include "store/record_writes.hpp"

namespace quellhaven::spool {

unsigned answerStatus(std::string_view message) {
  // "<step> failed: <status> <reason>: <body>", possibly behind prefixes of its own.
  constexpr std::string_view kMarker = " failed: ";
  std::size_t at = message.find(kMarker);
  if (at == std::string_view::npos) return 0;
  std::string_view rest = message.substr(at + kMarker.size());
  if (rest.size() < 3) return 0;
  unsigned status = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    if (rest[i] < '0' || rest[i] > '9') return 0;
    status = status * 10 + static_cast<unsigned>(rest[i] - '0');
  }
  if (rest.size() > 3 && rest[3] != ' ' && rest[3] != ':') return 0;
  return status;
}

bool transientStatus(unsigned status) {
  return status >= 500 || status == 429 || status == 408 || status == 401 || status == 403 || status < 400;
}

Verdict classifyFailure(const base::Error& error, bool collectionWrittenLately) {
  using store::RecordWriteErrc;
  if (error.code == RecordWriteErrc::refused) return Verdict::refused;
  if (error.code == RecordWriteErrc::collectionMissing) return collectionWrittenLately ? Verdict::retry : Verdict::refused;
  if (error.code == RecordWriteErrc::createFailed || error.code == RecordWriteErrc::updateFailed ||
      error.code == RecordWriteErrc::searchFailed) {
    unsigned status = answerStatus(error.message);
    // PocketBase's own 400 and 404 come with the code `refused`: these are someone else's.
    if (status == 400 || status == 404) return Verdict::retry;
    return status != 0 && !transientStatus(status) ? Verdict::refused : Verdict::retry;
  }
  // Transport, time-out, sign-in, and a lookup answer that is not what the store sends (a
  // proxy's page, say): nothing says the report itself is at fault.
  return Verdict::retry;
}

}  // namespace quellhaven::spool
