#include "testing/testpki_tree.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <memory>
#include <set>
#include <string_view>
#include <vector>

#include "internal/pkg/file/layout.h"
#include "pki/pkg/pki/pki.h"

namespace kestrune::testing {
namespace {

using O = file::WritePKITreeOpts;
using file::FileKind;
using file::LayoutFile;

TEST(TestPKITreeTest, EveryDocumentPassesItsCheck) {
  for (int variant = 0; variant < kTestPKITreeVariants; ++variant) {
    const O opts = ToWritePKITreeOpts(TestTree(variant));
    EXPECT_TRUE(opts.NewPKITree);
    for (const LayoutFile& file : file::LayoutFiles()) {
      if (file.source == nullptr) continue;
      SCOPED_TRACE(file.path);
      if (file.kind == FileKind::kCert) {
        auto cert = pki::DecodeCertPEM(opts.*file.source);
        ASSERT_TRUE(cert) << cert.error().message();
        EXPECT_EQ(pki::SubjectCommonName(**cert).value(), file.commonName);
      } else {
        auto key = pki::DecodePrivateKeyPEM(opts.*file.source);
        ASSERT_TRUE(key) << key.error().message();
        EXPECT_TRUE((opts.*file.source).starts_with("-----BEGIN RSA PRIVATE KEY-----"));
      }
    }
  }
}

TEST(TestPKITreeTest, EveryDocumentDiffersWithinAVariantAndFromTheOtherVariants) {
  std::vector<file::Source> fields;
  for (const LayoutFile& file : file::LayoutFiles()) {
    if (file.source != nullptr) fields.push_back(file.source);
  }
  std::vector<O> variants;
  for (int variant = 0; variant < kTestPKITreeVariants; ++variant) {
    variants.push_back(ToWritePKITreeOpts(TestTree(variant), false));
    EXPECT_FALSE(variants.back().NewPKITree);
    std::set<std::string_view> documents;
    for (auto field : fields) documents.insert(variants.back().*field);
    EXPECT_EQ(documents.size(), fields.size()) << "variant " << variant;
  }
  for (auto field : fields) {
    std::set<std::string_view> values;
    for (const O& opts : variants) values.insert(opts.*field);
    EXPECT_EQ(values.size(), variants.size());
  }
  EXPECT_EQ(&TestTree(1), &TestTree(1));
}

// The masters' mTLS certificates chain to the mTLS cluster CA for their roles.
TEST(TestPKITreeTest, MtlsMastersCertificatesVerifyAgainstTheClusterCA) {
  const TestPKITree& tree = TestTree();
  auto ca = pki::DecodeCertPEM(tree.Document("mtls/mtls-cluster-ca.crt")).value();
  auto verify = [&](std::string_view pem, int purpose) {
    auto cert = pki::DecodeCertPEM(pem).value();
    std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(),
                                                                  &X509_STORE_free);
    std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(),
                                                                        &X509_STORE_CTX_free);
    X509_STORE_add_cert(store.get(), ca.get());
    X509_STORE_CTX_init(ctx.get(), store.get(), cert.get(), nullptr);
    X509_STORE_CTX_set_purpose(ctx.get(), purpose);
    return X509_verify_cert(ctx.get()) == 1;
  };
  EXPECT_TRUE(verify(tree.Document("mtls/mtls-server-masters.crt"), X509_PURPOSE_SSL_SERVER));
  EXPECT_TRUE(verify(tree.Document("mtls/mtls-client-masters.crt"), X509_PURPOSE_SSL_CLIENT));
  EXPECT_FALSE(verify(tree.Document("mtls/mtls-client-masters.crt"), X509_PURPOSE_SSL_SERVER));
  EXPECT_FALSE(verify(tree.Document("apiserver.crt"), X509_PURPOSE_SSL_SERVER));
}

}  // namespace
}  // namespace kestrune::testing
