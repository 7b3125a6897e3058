// The alerting settings: where alert mail goes and how the failure-rate monitor behaves.
// Built once at start-up from the service configuration (by the assembly) and never changed
// afterwards.
#pragma once

#include "base/timeouts.hpp"
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace quellhaven::alerts {

// Longest time one SMTP delivery may take, from the name lookup to the server's last reply.
// The monitor holds its alert lock while it delivers, so a silent server must not keep it
// for ever; 30 seconds leaves a slow but working server ample room for its dozen replies.
inline constexpr auto kSMTPTimeout = timeouts::kSmtp;

struct AlertConfig {
  bool Enabled = false;
  std::string SMTPHost;
  std::int64_t SMTPPort = 587;
  std::string SMTPUser;
  std::string SMTPPassword;  // never logged, shown or written into a mail
  std::string SMTPFrom;
  std::vector<std::string> SMTPTo;
  bool UseTLS = false;  // true: TLS from the first byte; false: plain, STARTTLS when offered
  double FailureThreshold = 20;  // percent
  std::chrono::nanoseconds CheckInterval = timeouts::kAlertCheckInterval;
  // Between two overall alerts, and between two alerts naming the same application.
  std::chrono::nanoseconds Cooldown = timeouts::kAlertCooldown;
  // Per-application alerts: an application with at least AppMinInstalls records in the last
  // day whose failure rate is at or above AppFailureThreshold percent. 0 or less: none.
  double AppFailureThreshold = 0;
  std::int64_t AppMinInstalls = 5;
  // Bound of one whole SMTP conversation (kSMTPTimeout in the service; shorter in tests).
  std::chrono::nanoseconds SMTPTimeout = kSMTPTimeout;
};

}  // namespace quellhaven::alerts
