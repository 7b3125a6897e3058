// The two places the service's metrics meet the routes: every request counted on its way
// through, and /metrics with the service's families after the installation metrics. Wired by
// the assembly when METRICS_SERVICE is on.
#pragma once

#include "http/message.hpp"
#include "metrics/service_metrics.hpp"

namespace quellhaven::metrics {

// `routes` with each answer counted under its route's pattern (or "other") and its status,
// and timed from the call to the answer. Answers of the frame itself (malformed requests,
// header time-outs) never reach it. `metrics` must outlive the handler.
http::Handler countRequests(http::Handler routes, ServiceMetrics& metrics);

// `installations` (the /metrics handler) with metrics.render() appended, after one empty
// line, to every 200 answer; any other answer is passed on as it is.
http::Handler withServiceMetrics(http::Handler installations, ServiceMetrics& metrics);

}  // namespace quellhaven::metrics
