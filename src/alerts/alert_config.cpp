/*
 * Copies the alert settings out of the service configuration one by one; AppFailureThreshold,
 * AppMinInstalls and SMTPTimeout are not assigned, so they keep the defaults declared in
 * AlertConfig.
 */
#include "alerts/alert_config.hpp"

namespace quellhaven::alerts {

AlertConfig alertConfigFrom(const config::Config& config) {
  AlertConfig out;
  out.Enabled = config.AlertEnabled;
  out.SMTPHost = config.SMTPHost;
  out.SMTPPort = config.SMTPPort;
  out.SMTPUser = config.SMTPUser;
  out.SMTPPassword = config.SMTPPassword;
  out.SMTPFrom = config.SMTPFrom;
  out.SMTPTo = config.SMTPTo;
  out.UseTLS = config.SMTPUseTLS;
  out.FailureThreshold = config.AlertFailureThreshold;
  out.CheckInterval = config.AlertCheckInterval;
  out.Cooldown = config.AlertCooldown;
  return out;
}

}  // namespace quellhaven::alerts
