#include "testing/testpki.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace kestrune::testing {
namespace {

struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

X509Ptr Parse(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

std::string CommonName(X509* cert) {
  char cn[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
  return cn;
}

bool VerifiesAgainst(X509* cert, X509* ca) {
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), &X509_STORE_free);
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(),
                                                                      &X509_STORE_CTX_free);
  X509_STORE_add_cert(store.get(), ca);
  X509_STORE_CTX_init(ctx.get(), store.get(), cert, nullptr);
  return X509_verify_cert(ctx.get()) == 1;
}

TEST(TestPKITest, KeysArePkcs1AndConvertToPkcs8) {
  const std::string& key = SharedRsaKeyPem();
  EXPECT_EQ(key.rfind("-----BEGIN RSA PRIVATE KEY-----\n", 0), 0u);
  EXPECT_EQ(&key, &SharedRsaKeyPem());
  EXPECT_EQ(ToPkcs8Pem(key).rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
}

TEST(TestPKITest, CAAndLeafChain) {
  const KeyPair ca = NewCA("kubernetes");
  const KeyPair server = NewLeaf("kube-apiserver", ca, false, true, SharedRsaKeyPem());
  EXPECT_EQ(server.key_pem, SharedRsaKeyPem());
  const KeyPair client = NewLeaf("system:admin", ca, true, false);
  auto ca_cert = Parse(ca.cert_pem);
  auto server_cert = Parse(server.cert_pem);
  auto client_cert = Parse(client.cert_pem);
  ASSERT_TRUE(ca_cert && server_cert && client_cert);

  EXPECT_EQ(CommonName(ca_cert.get()), "kubernetes");
  EXPECT_EQ(CommonName(server_cert.get()), "kube-apiserver");
  EXPECT_EQ(X509_check_ca(ca_cert.get()), 1);
  EXPECT_EQ(X509_check_ca(server_cert.get()), 0);
  EXPECT_NE(X509_get_extended_key_usage(server_cert.get()) & XKU_SSL_SERVER, 0u);
  EXPECT_EQ(X509_get_extended_key_usage(server_cert.get()) & XKU_SSL_CLIENT, 0u);
  EXPECT_NE(X509_get_extended_key_usage(client_cert.get()) & XKU_SSL_CLIENT, 0u);
  EXPECT_EQ(X509_check_host(server_cert.get(), "localhost", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_ip_asc(server_cert.get(), "127.0.0.1", 0), 1);
  EXPECT_TRUE(VerifiesAgainst(server_cert.get(), ca_cert.get()));
  EXPECT_TRUE(VerifiesAgainst(client_cert.get(), ca_cert.get()));
  EXPECT_FALSE(VerifiesAgainst(client_cert.get(), Parse(NewCA("other").cert_pem).get()));
}

}  // namespace
}  // namespace kestrune::testing
