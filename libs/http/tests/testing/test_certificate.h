#pragma once
// A certificate authority of one's own for tests that serve https on
// 127.0.0.1: a self-signed certificate for the IP address 127.0.0.1 and its
// key, made in memory, and the certificate as a PEM file to hand to a client
// as the authority to trust (http::Settings::ca_file).
#include <filesystem>
#include <string>

#include <openssl/ssl.h>

namespace http_testing {

class TestCertificate {
 public:
  // Writes ca.pem into `dir`; fails the calling test on any error.
  explicit TestCertificate(const std::filesystem::path& dir);
  ~TestCertificate();
  TestCertificate(const TestCertificate&) = delete;
  TestCertificate& operator=(const TestCertificate&) = delete;

  const std::string& pem_path() const { return pem_path_; }
  // A new server context presenting the certificate (the caller frees it).
  SSL_CTX* server_context() const;

 private:
  EVP_PKEY* key_ = nullptr;
  X509* cert_ = nullptr;
  std::string pem_path_;
};

}  // namespace http_testing
