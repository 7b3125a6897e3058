/*
 * Builds a TLS client context by changing a process-wide environment variable around one OpenSSL
 * call, so no other thread may use the environment meanwhile.
 */
#include "support/trusted_tls.hpp"

#include <cstdlib>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

#include <unistd.h>

namespace quellhaven::testing {

boost::asio::ssl::context clientContextTrusting(const TestCertificate& certificate) {
  char pathTemplate[] = "/tmp/qh-ca-XXXXXX";
  int fd = ::mkstemp(pathTemplate);
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  ::close(fd);
  std::string path = pathTemplate;
  // The temporary stream closes, and so flushes, at the end of this statement, before OpenSSL
  // reads the file.
  std::ofstream(path) << certificate.certificatePem;

  std::optional<std::string> saved;
  // Copied, because setenv may invalidate getenv's pointer.
  if (const char* old = std::getenv("SSL_CERT_FILE")) saved = old;
  ::setenv("SSL_CERT_FILE", path.c_str(), 1);
  boost::asio::ssl::context context(boost::asio::ssl::context::tls_client);
  context.set_default_verify_paths();
  if (saved) {
    ::setenv("SSL_CERT_FILE", saved->c_str(), 1);
  } else {
    ::unsetenv("SSL_CERT_FILE");
  }
  ::unlink(path.c_str());
  return context;
}

}  // namespace quellhaven::testing
