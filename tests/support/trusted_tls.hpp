// A TLS client context that trusts a test certificate the way an operator trusts a private CA:
// through the standard SSL_CERT_FILE variable read by the system-roots set-up, with
// verification left on.
#pragma once

#include "support/test_tls.hpp"

#include <boost/asio/ssl/context.hpp>

namespace quellhaven::testing {

// Writes `certificate` to a file, points SSL_CERT_FILE at it while the context loads its
// default verify paths, then restores the variable (the file is read at once and removed).
boost::asio::ssl::context clientContextTrusting(const TestCertificate& certificate);

}  // namespace quellhaven::testing
