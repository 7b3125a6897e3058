// Where the service's metrics meet the routes: every request counted on its way through (the
// assembly appends the families to /metrics itself). Wired by the assembly when
// METRICS_SERVICE is on.
#pragma once

#include "http/message.hpp"
#include "metrics/service_metrics.hpp"

namespace quellhaven::metrics {

// `routes` with each answer counted under its route's pattern (or "other") and its status,
// and timed from the call to the answer. Answers of the frame itself (malformed requests,
// header time-outs) never reach it. `metrics` must outlive the handler.
http::Handler countRequests(http::Handler routes, ServiceMetrics& metrics);

}  // namespace quellhaven::metrics
