// Test support: one complete, valid PKI tree as a delivery carries it.
//
// Every CA and leaf certificate carries its exact common name, every key is a
// distinct PKCS #1 RSA key (2048 bits for the mTLS CAs and the masters' mTLS
// certificates, 1024 bits elsewhere), and every leaf is signed by its CA: the
// cluster root CA signs the API server, controller manager, scheduler, proxy,
// admin and kubelet-client certificates; the front-proxy CA the front-proxy
// client; the etcd CA the etcd server, peer, health-check and API-client
// certificates; the Cilium CA the two Hubble certificates; the mTLS cluster CA
// the masters' mTLS server certificate (serverAuth, SAN localhost and
// 127.0.0.1) and client certificate (clientAuth). The mTLS API hosts CA is a
// CA of its own. Trees are made on first use and shared for the rest of the
// process; variants differ in every document (other keys, other serials).
#pragma once

#include <string>

#include "internal/pkg/file/pkitree.h"

namespace kestrune::testing {

// The PEM documents of one tree, named after the WritePKITreeOpts fields.
struct TestPKITree {
  std::string RootCACert, RootCAKey, APIServerCert, APIServerKey, ControllerManagerCert,
      ControllerManagerKey, SchedulerCert, SchedulerKey, ProxyCert, ProxyKey, AdminCert, AdminKey,
      KubeletClientCert, KubeletClientKey, FrontProxyCACert, FrontProxyCAKey, FrontProxyClientCert,
      FrontProxyClientKey, EtcdCACert, EtcdCAKey, EtcdPeerCert, EtcdPeerKey, EtcdServerCert,
      EtcdServerKey, EtcdHealthcheckCert, EtcdHealthcheckKey, EtcdAPIClientCert, EtcdAPIClientKey,
      CiliumCACert, CiliumCAKey, CiliumHubbleBaseCert, CiliumHubbleBaseKey, CiliumHubbleRelayCert,
      CiliumHubbleRelayKey, MtlsClusterCACert, MtlsClusterCAKey, MtlsServerMastersCert,
      MtlsServerMastersKey, MtlsClientMastersCert, MtlsClientMastersKey, MtlsAPIHostsCACert,
      ServiceAccountPrivateKey;
  // Not part of a delivery: the key of MtlsAPIHostsCACert, for tests that sign
  // their own certificates with that CA.
  std::string MtlsAPIHostsCAKey;
};

// How many different trees TestTree offers.
inline constexpr int kTestPKITreeVariants = 3;

// The complete tree number `variant` (0 to kTestPKITreeVariants - 1). The
// first call makes all variants (22 RSA keys, a second or two); later
// calls return the same trees. Safe to call from several threads; the first
// call briefly runs a second thread of its own, so call it from a test, not
// during static initialization.
const TestPKITree& TestTree(int variant = 0);

// A record referring to every document of `tree` (which must outlive it),
// with NewPKITree set to `newPKITree`.
file::WritePKITreeOpts ToWritePKITreeOpts(const TestPKITree& tree, bool newPKITree = true);

}  // namespace kestrune::testing
