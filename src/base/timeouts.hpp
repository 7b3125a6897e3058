// Every time bound and period of the service in one place, each with why it has its value. The
// rooms take their defaults from here; a few settings (UPSTREAM_TIMEOUT_MS,
// ALERT_CHECK_INTERVAL_MIN, ALERT_COOLDOWN_MIN) replace theirs at start.
#pragma once

#include <chrono>

namespace quellhaven::timeouts {

using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// --- The HTTP frame (http::ServerOptions) ---
// A request header must be complete this long after the connection is ready for it, so a slow
// client cannot hold a slot.
inline constexpr milliseconds kHeader{3000};
// A whole request body, counted from when its handler asks for it (a report is a kilobyte:
// generous on the slowest link). One bound for the whole body, so a trickle cannot keep it.
inline constexpr milliseconds kBody{30000};
// A body its handler did not read is read away after the answer only when it comes this fast;
// otherwise the connection closes.
inline constexpr milliseconds kUnreadBody{1000};
// A kept-alive connection is closed after this long without a new request.
inline constexpr milliseconds kIdle{75000};
// Writing an answer fails, and the connection closes, when the client takes none of it this long.
inline constexpr milliseconds kWrite{60000};
// How often each loop looks for connections past their deadline: a time-out fires up to this
// much late. Never more than a quarter of the shortest bound above.
inline constexpr milliseconds kDeadlineSweep{250};
// How often "<addr> holds N connections, its share" may be logged.
inline constexpr minutes kShareLogInterval{1};

// --- The endpoints ---
// /api/dashboard's statistics read, the longest any handler may take.
inline constexpr seconds kDashboard{10};
// /api/dashboard with day tallies (STATS_DAY_TALLIES): the first request after start reads every
// closed day of up to a year, about a minute of store reads at 10,000 records a day; later
// ones take the days from the cache.
inline constexpr seconds kDashboardDayTallies{60};
// /api/records: one page from the store.
inline constexpr seconds kRecords{10};
// /metrics: half of Prometheus's default scrape time-out of 10 s.
inline constexpr seconds kMetrics{5};
// /healthz: load balancers probe often and want an answer quickly.
inline constexpr seconds kHealth{2};
// The store's answer to a health check is shared this long by the checks that follow, so a
// flood of probes costs the store about one request a second, and a store that fails or comes
// back shows within it.
inline constexpr milliseconds kStoreHealthReuse{1000};
// The drain after SIGTERM waits as long as the longest handler (the dashboard's), or the store
// write's time-out when that is longer, so every request already accepted can finish.
inline constexpr milliseconds kDrain{kDashboard};
// How often the drain looks whether the connections are gone.
inline constexpr milliseconds kDrainPoll{20};

// --- The store ---
// A store request (the report's write included) unless UPSTREAM_TIMEOUT_MS says otherwise.
inline constexpr milliseconds kStoreRequest{4000};
// A sign-in when UPSTREAM_TIMEOUT_MS is 0 (no bound on store requests).
inline constexpr seconds kSignInDefault{10};
// A token is used for at most this long after the sign-in that brought it.
inline constexpr minutes kTokenLifetime{49};
// A token whose own expiry ("exp") comes sooner is renewed this much before it at most (and
// never more than a tenth of its lifetime before it).
inline constexpr minutes kTokenExpiryMargin{1};

// --- The spool (SPOOL_DIR) ---
// One delivery of queued reports (an upsert, or one batch) when UPSTREAM_TIMEOUT_MS is 0: the
// worker delivers one round at a time, so a request never answered must not hold it. Far past
// what PocketBase takes for a batch of 50 (its own transaction limit is 3 s).
inline constexpr seconds kSpoolDelivery{30};
// A collection that took a delivery this recently and now answers that it is missing is being
// set up again (a redeploy before its collections are imported): its reports wait instead of
// going to the dead letters.
inline constexpr minutes kCollectionRecentlyWritten{10};
// Past the first few refused reports in this long, the rest are summed up in one line.
inline constexpr minutes kRefusalLogInterval{1};

// --- Redis ---
// One cache command, connecting included. Redis sits next to the service and answers in about
// a millisecond; one slower than this is stalled, and waiting on it would spend the request's
// whole budget before the store is even asked. A stalled read is a miss.
inline constexpr milliseconds kRedisCommand{300};
// The PING at start-up that decides whether Redis is used at all.
inline constexpr seconds kRedisStartPing{3};
// One shared rate-limit decision, connecting included: past it Redis is stalled, a report should
// not wait on it, and the local limiter decides.
inline constexpr milliseconds kSharedLimit{100};
// One pipelined batch of rate-limit commands on the wire: connecting, writing, all replies.
inline constexpr milliseconds kRedisBatch{100};
// A pipelined connection unused longer than this is looked at for a close before its next
// batch: a closed one would cost the batch its first attempt.
inline constexpr milliseconds kRedisIdleProbe{2};

// --- Sweeps and windows ---
// Expired entries of the in-memory cache are removed this often.
inline constexpr minutes kCacheSweep{5};
// The rate limit's window: RATE_LIMIT_RPM reports per minute.
inline constexpr seconds kRateWindow{60};
// Buckets long past their window are dropped this often.
inline constexpr minutes kRateSweep{5};

// --- Alerts ---
// The failure-rate monitor's period unless ALERT_CHECK_INTERVAL_MIN says otherwise.
inline constexpr minutes kAlertCheckInterval{15};
// Alerts of one kind are at least this far apart unless ALERT_COOLDOWN_MIN says otherwise.
inline constexpr minutes kAlertCooldown{60};
// One check of the monitor: reading the day's statistics.
inline constexpr seconds kAlertCheck{10};
// One mail: slow mail servers greet late and take their time after DATA.
inline constexpr seconds kSmtp{30};

}  // namespace quellhaven::timeouts
