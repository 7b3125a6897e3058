// Test TLS material made at run time: a self-signed certificate for one DNS name, so TLS
// tests need no key files in the tree and never meet an expired certificate.
#pragma once

#include <boost/asio/ssl/context.hpp>

#include <string>
#include <string_view>

namespace quellhaven::testing {

struct TestCertificate {
  std::string certificatePem;
  std::string privateKeyPem;
};

// A fresh P-256 key and a self-signed certificate valid for one day whose only subject
// alternative name is DNS:`dnsName`. Throws std::runtime_error when OpenSSL fails.
TestCertificate makeSelfSignedCertificate(std::string_view dnsName);

// A TLS server context that presents `certificate`.
boost::asio::ssl::context serverContext(const TestCertificate& certificate);

}  // namespace quellhaven::testing
