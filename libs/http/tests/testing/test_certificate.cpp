/*
 * Builds a throwaway self-signed authority for https tests. The constructor generates a P-256 key
 * and makes a certificate valid from an hour before to an hour after now, with CN and IP SAN
 * 127.0.0.1. It signs the certificate with SHA-256 and writes it as PEM to dir/ca.pem.
 * server_context then gives a server SSL_CTX presenting that certificate and key. The destructor
 * frees both.
 */
#include "test_certificate.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <utility>

namespace http_testing {

TestCertificate::TestCertificate(const std::filesystem::path& dir) {
  key_ = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  EXPECT_NE(key_, nullptr);
  cert_ = X509_new();
  // The version field counts from zero, so 2 means X.509 v3, the version that carries the
  // extensions added below.
  X509_set_version(cert_, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert_), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert_), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert_), 3600);
  X509_set_pubkey(cert_, key_);
  X509_NAME* name = X509_get_subject_name(cert_);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                             0);
  // Issuer equals subject, which makes the certificate self-signed and lets a client trusting
  // ca.pem accept it directly.
  X509_set_issuer_name(cert_, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Issuer and subject certificates are both cert_, so extension values resolve against the
  // certificate itself.
  X509V3_set_ctx(&ctx, cert_, cert_, nullptr, nullptr, 0);
  for (const auto& [nid, value] :
       {std::pair{NID_subject_alt_name, "IP:127.0.0.1"}, std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    EXPECT_NE(ext, nullptr);
    X509_add_ext(cert_, ext, -1);
    X509_EXTENSION_free(ext);
  }
  EXPECT_GT(X509_sign(cert_, key_, EVP_sha256()), 0);
  pem_path_ = (dir / "ca.pem").string();
  FILE* out = std::fopen(pem_path_.c_str(), "w");
  EXPECT_NE(out, nullptr);
  if (out != nullptr) {
    PEM_write_X509(out, cert_);
    std::fclose(out);
  }
}

TestCertificate::~TestCertificate() {
  X509_free(cert_);
  EVP_PKEY_free(key_);
}

SSL_CTX* TestCertificate::server_context() const {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  EXPECT_EQ(SSL_CTX_use_certificate(ctx, cert_), 1);
  EXPECT_EQ(SSL_CTX_use_PrivateKey(ctx, key_), 1);
  return ctx;
}

}  // namespace http_testing
