// What the store client reports of each exchange with the store, for whoever counts them (the
// service's metrics). Implemented above the store room; PBClient calls it.
#pragma once

#include <chrono>

namespace quellhaven::store {

enum class StoreOperation { signIn, create, update, lookup, list, batch };
// success: a 2xx answer; refused: any other answer; failed: no answer (network, time-out).
enum class StoreOutcome { success, refused, failed };

class StoreObserver {
 public:
  virtual ~StoreObserver() = default;
  // One exchange ended after `took`. Called on the event loop that sent it, from any number of
  // threads at once.
  virtual void storeRequest(StoreOperation operation, StoreOutcome outcome, std::chrono::nanoseconds took) = 0;
  // One sign-in ended: with a token, or not.
  virtual void signIn(bool succeeded) = 0;
};

}  // namespace quellhaven::store
