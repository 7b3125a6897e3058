// The alert endpoints: GET /api/alerts (switch and history) and POST /api/alerts/test.
#pragma once

#include "alerts/alerter.hpp"
#include "http/message.hpp"

namespace quellhaven::alerts {

// Any method: 200 {"enabled":<enabled>,"history":[…]} with the alerts sent so far, oldest
// first. `enabled` is the configured switch, true even when the monitor did not start.
// The Alerter must outlive the handler.
http::Handler alertsHandler(bool enabled, const Alerter& alerter);

// POST only (405 "method not allowed" otherwise): sends the test mail; 200 "test alert sent"
// (no line end), 500 with the error's text, or 429 "rate limited" when the test-mail limit
// (Alerter::LimitedTestAlert) refuses. The Alerter must outlive the handler.
http::Handler testAlertHandler(Alerter& alerter);

}  // namespace quellhaven::alerts
