// What the alerter reports of its mail, for whoever counts it (the service's metrics).
// Implemented above the alerts room; Alerter calls it.
#pragma once

#include <string_view>

namespace quellhaven::alerts {

class AlertObserver {
 public:
  virtual ~AlertObserver() = default;
  // The mail server took one alert mail of `type` ("high_failure_rate", "app_failure_rate",
  // "test").
  virtual void alertSent(std::string_view type) = 0;
  // One mail could not be delivered.
  virtual void alertDeliveryFailed() = 0;
};

}  // namespace quellhaven::alerts
