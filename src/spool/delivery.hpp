// Delivery: how the spool worker hands queued reports to the store, and what each attempt came
// to. The store's implementation is StoreDelivery (store_delivery.hpp); tests script their own.
#pragma once

#include "base/error.hpp"
#include "spool/spool_store.hpp"
#include "store/record_writes.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace quellhaven::spool {

enum class Verdict {
  delivered,  // stored (or already stored: a repeat changes nothing)
  refused,    // refused for good: to the dead letters
  retry,      // transient: tried again after a pause
};

struct Attempt {
  Verdict verdict = Verdict::retry;
  std::string answer;  // the store's answer or the failure's cause (not for `delivered`)
  bool rateLimited = false;  // a retry because the store's rate limiter refused it (429)
  std::string created;  // for `delivered`: the record's "created" when the store's answer named it
};

// What one batch request came to.
struct BatchAttempt {
  enum class Kind {
    stored,      // every item stored
    itemFailed,  // the whole batch undone because of the item at `index`
    retry,        // transient: nothing stored
    rateLimited,  // the store's rate limiter refused the batch, or its item at `index`: nothing stored
    unusable,     // the store takes no batches (switched off, too old): nothing stored
  };
  Kind kind = Kind::retry;
  std::size_t index = 0;
  // For itemFailed: the item is an "installing" create whose record exists already, which
  // leaves it stored as it is.
  bool alreadyStored = false;
  std::string answer;
  // For stored: each item's record "created" as the answer named it ("" where it named none).
  std::vector<std::string> created;
};

class Delivery {
 public:
  virtual ~Delivery() = default;
  // Writes one report with the upsert rules; `attempt` says whether an earlier try of it may
  // have been carried out unanswered.
  virtual boost::asio::awaitable<Attempt> deliverOne(const SpoolEntry& entry, store::WriteTry attempt) = 0;
  // Writes `entries` (2 to batchLimit(), in queue order) in one transaction.
  virtual boost::asio::awaitable<BatchAttempt> deliverBatch(const std::vector<const SpoolEntry*>& entries) = 0;
  // 0 when reports go one request each, else the most a batch may hold. May change at run
  // time (a collection found to refuse derived ids takes no batches).
  virtual std::size_t batchLimit() const = 0;
  // Until when the store asked to be left alone (its answers' Retry-After); time_point{} when
  // it asked nothing.
  virtual std::chrono::steady_clock::time_point notBefore() const { return {}; }
};

// A failed upsert's verdict. Refusals: PocketBase's own refusal of the report (code `refused`),
// its answer that the collection is missing unless `collectionWrittenLately` (a collection that
// took a write a while ago is being set up again), and 4xx answers other than 400, 401, 403,
// 404, 408 and 429 whatever their body. Everything else is worth another try: transport
// failures, time-outs, sign-in failures, answers 5xx, 429, 408, 401 and 403, and a 400 or 404
// that is not PocketBase's own (a proxy's page during a redeploy).
Verdict classifyFailure(const base::Error& error, bool collectionWrittenLately = false);

// The HTTP status a failed write's message names ("pocketbase create failed: 400 Bad
// Request: ..."), or 0 when it names none.
unsigned answerStatus(std::string_view message);

// Whether the store answering `status` may take the same request later.
bool transientStatus(unsigned status);

}  // namespace quellhaven::spool
