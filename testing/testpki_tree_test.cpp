#include "testing/testpki_tree.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <memory>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "pki/pkg/pki/pki.h"

namespace kestrune::testing {
namespace {

using O = file::WritePKITreeOpts;

// Every certificate field with its common name.
const std::vector<std::pair<std::string_view O::*, std::string_view>> kCerts = {
    {&O::RootCACert, "kubernetes"},
    {&O::APIServerCert, "kube-apiserver"},
    {&O::ControllerManagerCert, "system:kube-controller-manager"},
    {&O::SchedulerCert, "system:kube-scheduler"},
    {&O::ProxyCert, "system:kube-proxy"},
    {&O::AdminCert, "kube-admin"},
    {&O::KubeletClientCert, "kube-apiserver-kubelet-client"},
    {&O::FrontProxyCACert, "front-proxy-ca"},
    {&O::FrontProxyClientCert, "front-proxy-client"},
    {&O::EtcdCACert, "etcd-ca"},
    {&O::EtcdPeerCert, "etcd-peer"},
    {&O::EtcdServerCert, "etcd-server"},
    {&O::EtcdHealthcheckCert, "kube-etcd-healthcheck-client"},
    {&O::EtcdAPIClientCert, "kube-apiserver-etcd-client"},
    {&O::CiliumCACert, "cilium-ca"},
    {&O::CiliumHubbleBaseCert, "cilium-hubble-base"},
    {&O::CiliumHubbleRelayCert, "cilium-hubble-relay"},
    {&O::MtlsClusterCACert, "mtls-cluster-ca"},
    {&O::MtlsServerMastersCert, "mtls-server-masters"},
    {&O::MtlsClientMastersCert, "mtls-client-masters"},
    {&O::MtlsAPIHostsCACert, "mtls-api-hosts-ca"},
};

const std::vector<std::string_view O::*> kKeys = {
    &O::RootCAKey,
    &O::APIServerKey,
    &O::ControllerManagerKey,
    &O::SchedulerKey,
    &O::ProxyKey,
    &O::AdminKey,
    &O::KubeletClientKey,
    &O::FrontProxyCAKey,
    &O::FrontProxyClientKey,
    &O::EtcdCAKey,
    &O::EtcdPeerKey,
    &O::EtcdServerKey,
    &O::EtcdHealthcheckKey,
    &O::EtcdAPIClientKey,
    &O::CiliumCAKey,
    &O::CiliumHubbleBaseKey,
    &O::CiliumHubbleRelayKey,
    &O::MtlsClusterCAKey,
    &O::MtlsServerMastersKey,
    &O::MtlsClientMastersKey,
    &O::ServiceAccountPrivateKey,
};

TEST(TestPKITreeTest, EveryDocumentPassesItsCheck) {
  for (int variant = 0; variant < kTestPKITreeVariants; ++variant) {
    const O opts = ToWritePKITreeOpts(TestTree(variant));
    EXPECT_TRUE(opts.NewPKITree);
    for (const auto& [field, cn] : kCerts) {
      auto cert = pki::DecodeCertPEM(opts.*field);
      ASSERT_TRUE(cert) << cn << ": " << cert.error().message();
      EXPECT_EQ(pki::SubjectCommonName(**cert).value(), cn);
    }
    for (auto field : kKeys) {
      auto key = pki::DecodePrivateKeyPEM(opts.*field);
      ASSERT_TRUE(key) << key.error().message();
      EXPECT_TRUE((opts.*field).starts_with("-----BEGIN RSA PRIVATE KEY-----"));
    }
  }
}

TEST(TestPKITreeTest, EveryDocumentDiffersWithinAVariantAndFromTheOtherVariants) {
  std::vector<std::string_view O::*> fields = kKeys;
  for (const auto& entry : kCerts) fields.push_back(entry.first);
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
  auto ca = pki::DecodeCertPEM(tree.MtlsClusterCACert).value();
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
  EXPECT_TRUE(verify(tree.MtlsServerMastersCert, X509_PURPOSE_SSL_SERVER));
  EXPECT_TRUE(verify(tree.MtlsClientMastersCert, X509_PURPOSE_SSL_CLIENT));
  EXPECT_FALSE(verify(tree.MtlsClientMastersCert, X509_PURPOSE_SSL_SERVER));
  EXPECT_FALSE(verify(tree.APIServerCert, X509_PURPOSE_SSL_SERVER));
}

}  // namespace
}  // namespace kestrune::testing
