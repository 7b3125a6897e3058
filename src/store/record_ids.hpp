// Record ids derived from an installation's random_id, so that every report of one
// installation names the same record: however reports repeat, race or arrive out of order,
// the store keeps one record per random_id. The rule is part of the stored data:
//   the first 15 bytes of SHA-256(random_id), each taken modulo 36 into "a"-"z", "0"-"9".
// A collection whose id field refuses such ids (another pattern) gets records with the store's
// own ids instead, from the first refusal on, which is logged once.
#pragma once

#include "base/logger.hpp"

#include <atomic>
#include <string>
#include <string_view>

namespace quellhaven::store {

// The record id of the installation `randomID`: 15 characters of [a-z0-9].
std::string recordIdFor(std::string_view randomID);

// Whether the collection takes derived ids; shared by every write. Safe from any thread.
class RecordIds {
 public:
  explicit RecordIds(base::Logger& log) : log_(log) {}

  bool derived() const { return !refused_.load(std::memory_order_relaxed); }

  // The collection refused a derived id with `cause` (the store's answer): later writes use
  // the store's own ids. Logs "WARN: ..." the first time only.
  void refuse(std::string_view cause);

 private:
  base::Logger& log_;
  std::atomic<bool> refused_{false};
};

}  // namespace quellhaven::store
