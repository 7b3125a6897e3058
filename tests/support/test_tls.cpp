// Self-signed certificates for TLS tests, made with OpenSSL at run time.
#include "support/test_tls.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace quellhaven::testing {
namespace {

// The free function is a template argument, so the deleter has no state. The pointers below
// release their OpenSSL objects when check() throws halfway.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;

void check(bool ok, const char* step) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + step + " failed");
}

std::string drain(BIO* bio) {
  // BIO_get_mem_data points into the BIO's own buffer, which is not NUL-terminated: the bytes are
  // copied by length while the BIO is still alive.
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

// Fills in every field and the extension before signing, because the signature covers them all; a
// change made after X509_sign would invalidate it.
TestCertificate makeSelfSignedCertificate(std::string_view dnsName) {
  KeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  check(key != nullptr, "key generation");
  CertPtr cert(X509_new());
  check(cert != nullptr, "X509_new");
  // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
  check(X509_set_version(cert.get(), 2) == 1, "set version");
  check(ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1) == 1, "set serial");
  // Starting an hour in the past keeps the certificate valid for a clock that runs slightly
  // behind.
  check(X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr, "set start");
  check(X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600) != nullptr, "set end");
  check(X509_set_pubkey(cert.get(), key.get()) == 1, "set key");
  // The -1 length below makes OpenSSL look for a terminating NUL, which a string_view does not
  // promise, hence the copy.
  std::string name(dnsName);
  // Points into the certificate, which keeps ownership, so it is not freed here.
  X509_NAME* subject = X509_get_subject_name(cert.get());
  check(X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name.c_str()),
                                   -1, -1, 0) == 1,
        "set subject");
  // Issuer and subject are the same name, as a self-signed certificate needs.
  check(X509_set_issuer_name(cert.get(), subject) == 1, "set issuer");
  // OpenSSL parses this as a configuration value, "DNS:localhost" for "localhost"; a comma in the
  // name would start another entry.
  std::string san = "DNS:" + name;
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, san.c_str()));
  // X509_add_ext stores a copy, so `ext` still frees its own object; -1 appends at the end.
  check(ext != nullptr && X509_add_ext(cert.get(), ext.get(), -1) == 1, "add subject alternative name");
  // Returns the signature's size on success, hence > 0 and not == 1.
  check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "sign");

  TestCertificate out;
  BioPtr certBio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_X509(certBio.get(), cert.get()) == 1, "write certificate");
  out.certificatePem = drain(certBio.get());
  BioPtr keyBio(BIO_new(BIO_s_mem()));
  // No cipher is given, so the key is written unencrypted and serverContext() can load it without
  // a password callback.
  check(PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1, "write key");
  out.privateKeyPem = drain(keyBio.get());
  return out;
}

// The context keeps its own parsed copies, so `certificate` need not outlive it. Asio throws when
// either PEM text does not load.
boost::asio::ssl::context serverContext(const TestCertificate& certificate) {
  boost::asio::ssl::context context(boost::asio::ssl::context::tls_server);
  context.use_certificate_chain(boost::asio::buffer(certificate.certificatePem));
  context.use_private_key(boost::asio::buffer(certificate.privateKeyPem), boost::asio::ssl::context::pem);
  return context;
}

}  // namespace quellhaven::testing
