#include "testing/testpki_tree.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "testing/testpki.h"

namespace kestrune::testing {
namespace {

// One key per certificate holder, plus the service-account key.
enum Holder : size_t {
  kRootCA,
  kFrontProxyCA,
  kEtcdCA,
  kCiliumCA,
  kMtlsClusterCA,
  kMtlsAPIHostsCA,
  kMtlsServerMasters,
  kMtlsClientMasters,
  kAPIServer,
  kControllerManager,
  kScheduler,
  kProxy,
  kAdmin,
  kKubeletClient,
  kFrontProxyClient,
  kEtcdPeer,
  kEtcdServer,
  kEtcdHealthcheck,
  kEtcdAPIClient,
  kCiliumHubbleBase,
  kCiliumHubbleRelay,
  kServiceAccount,
  kHolders,
};

using KeyPool = std::array<std::string, kHolders>;

// Variant `variant` gives holder h the pool's key number (h + variant) mod
// kHolders, so that every variant holds other keys in every place.
size_t PoolIndex(Holder holder, size_t variant) { return (holder + variant) % kHolders; }

// True when pool key `index` belongs to an mTLS holder in some variant.
bool UsedForTLS(size_t index) {
  for (size_t variant = 0; variant < kTestPKITreeVariants; ++variant) {
    for (Holder holder :
         {kMtlsClusterCA, kMtlsAPIHostsCA, kMtlsServerMasters, kMtlsClientMasters}) {
      if (PoolIndex(holder, variant) == index) return true;
    }
  }
  return false;
}

// Distinct fresh keys, made on two threads to halve the wait. Keys that TLS
// tests use (the mTLS holders' in any variant) have 2048 bits, the others 1024
// bits, which the checks accept and which take a fraction of the time.
KeyPool MakeKeyPool() {
  KeyPool pool;
  auto fill = [&pool](size_t first) {
    for (size_t i = first; i < pool.size(); i += 2) {
      pool[i] = NewRsaKeyPem(UsedForTLS(i) ? 2048 : 1024);
    }
  };
  std::thread other(fill, 1);
  fill(0);
  other.join();
  return pool;
}

TestPKITree MakeTree(const KeyPool& pool, size_t variant) {
  auto key = [&](Holder holder) -> const std::string& { return pool[PoolIndex(holder, variant)]; };
  enum Usage { kClient, kServer, kBoth };
  auto leaf = [&](std::string_view cn, const KeyPair& issuer, Holder holder, Usage usage) {
    return NewLeaf(cn, issuer, usage != kServer, usage != kClient, key(holder));
  };

  const KeyPair root = NewCA("kubernetes", key(kRootCA));
  const KeyPair frontProxy = NewCA("front-proxy-ca", key(kFrontProxyCA));
  const KeyPair etcd = NewCA("etcd-ca", key(kEtcdCA));
  const KeyPair cilium = NewCA("cilium-ca", key(kCiliumCA));
  const KeyPair mtlsCluster = NewCA("mtls-cluster-ca", key(kMtlsClusterCA));
  const KeyPair mtlsAPIHosts = NewCA("mtls-api-hosts-ca", key(kMtlsAPIHostsCA));

  const KeyPair apiServer = leaf("kube-apiserver", root, kAPIServer, kServer);
  const KeyPair controllerManager =
      leaf("system:kube-controller-manager", root, kControllerManager, kClient);
  const KeyPair scheduler = leaf("system:kube-scheduler", root, kScheduler, kClient);
  const KeyPair proxy = leaf("system:kube-proxy", root, kProxy, kClient);
  const KeyPair admin = leaf("kube-admin", root, kAdmin, kClient);
  const KeyPair kubeletClient =
      leaf("kube-apiserver-kubelet-client", root, kKubeletClient, kClient);
  const KeyPair frontProxyClient =
      leaf("front-proxy-client", frontProxy, kFrontProxyClient, kClient);
  const KeyPair etcdPeer = leaf("etcd-peer", etcd, kEtcdPeer, kBoth);
  const KeyPair etcdServer = leaf("etcd-server", etcd, kEtcdServer, kBoth);
  const KeyPair etcdHealthcheck =
      leaf("kube-etcd-healthcheck-client", etcd, kEtcdHealthcheck, kClient);
  const KeyPair etcdAPIClient = leaf("kube-apiserver-etcd-client", etcd, kEtcdAPIClient, kClient);
  const KeyPair hubbleBase = leaf("cilium-hubble-base", cilium, kCiliumHubbleBase, kBoth);
  const KeyPair hubbleRelay = leaf("cilium-hubble-relay", cilium, kCiliumHubbleRelay, kBoth);
  const KeyPair serverMasters =
      leaf("mtls-server-masters", mtlsCluster, kMtlsServerMasters, kServer);
  const KeyPair clientMasters =
      leaf("mtls-client-masters", mtlsCluster, kMtlsClientMasters, kClient);

  return TestPKITree{
      .RootCACert = root.cert_pem,
      .RootCAKey = root.key_pem,
      .APIServerCert = apiServer.cert_pem,
      .APIServerKey = apiServer.key_pem,
      .ControllerManagerCert = controllerManager.cert_pem,
      .ControllerManagerKey = controllerManager.key_pem,
      .SchedulerCert = scheduler.cert_pem,
      .SchedulerKey = scheduler.key_pem,
      .ProxyCert = proxy.cert_pem,
      .ProxyKey = proxy.key_pem,
      .AdminCert = admin.cert_pem,
      .AdminKey = admin.key_pem,
      .KubeletClientCert = kubeletClient.cert_pem,
      .KubeletClientKey = kubeletClient.key_pem,
      .FrontProxyCACert = frontProxy.cert_pem,
      .FrontProxyCAKey = frontProxy.key_pem,
      .FrontProxyClientCert = frontProxyClient.cert_pem,
      .FrontProxyClientKey = frontProxyClient.key_pem,
      .EtcdCACert = etcd.cert_pem,
      .EtcdCAKey = etcd.key_pem,
      .EtcdPeerCert = etcdPeer.cert_pem,
      .EtcdPeerKey = etcdPeer.key_pem,
      .EtcdServerCert = etcdServer.cert_pem,
      .EtcdServerKey = etcdServer.key_pem,
      .EtcdHealthcheckCert = etcdHealthcheck.cert_pem,
      .EtcdHealthcheckKey = etcdHealthcheck.key_pem,
      .EtcdAPIClientCert = etcdAPIClient.cert_pem,
      .EtcdAPIClientKey = etcdAPIClient.key_pem,
      .CiliumCACert = cilium.cert_pem,
      .CiliumCAKey = cilium.key_pem,
      .CiliumHubbleBaseCert = hubbleBase.cert_pem,
      .CiliumHubbleBaseKey = hubbleBase.key_pem,
      .CiliumHubbleRelayCert = hubbleRelay.cert_pem,
      .CiliumHubbleRelayKey = hubbleRelay.key_pem,
      .MtlsClusterCACert = mtlsCluster.cert_pem,
      .MtlsClusterCAKey = mtlsCluster.key_pem,
      .MtlsServerMastersCert = serverMasters.cert_pem,
      .MtlsServerMastersKey = serverMasters.key_pem,
      .MtlsClientMastersCert = clientMasters.cert_pem,
      .MtlsClientMastersKey = clientMasters.key_pem,
      .MtlsAPIHostsCACert = mtlsAPIHosts.cert_pem,
      .ServiceAccountPrivateKey = key(kServiceAccount),
      .MtlsAPIHostsCAKey = mtlsAPIHosts.key_pem,
  };
}

std::vector<TestPKITree> MakeTrees() {
  const KeyPool pool = MakeKeyPool();
  std::vector<TestPKITree> trees;
  for (size_t variant = 0; variant < kTestPKITreeVariants; ++variant) {
    trees.push_back(MakeTree(pool, variant));
  }
  return trees;
}

}  // namespace

const TestPKITree& TestTree(int variant) {
  static const std::vector<TestPKITree> trees = MakeTrees();
  if (variant < 0 || variant >= kTestPKITreeVariants) {
    std::fprintf(stderr, "testpki_tree: no variant %d\n", variant);
    std::abort();
  }
  return trees[static_cast<size_t>(variant)];
}

file::WritePKITreeOpts ToWritePKITreeOpts(const TestPKITree& tree, bool newPKITree) {
  return file::WritePKITreeOpts{
      .NewPKITree = newPKITree,
      .RootCACert = tree.RootCACert,
      .RootCAKey = tree.RootCAKey,
      .APIServerCert = tree.APIServerCert,
      .APIServerKey = tree.APIServerKey,
      .ControllerManagerCert = tree.ControllerManagerCert,
      .ControllerManagerKey = tree.ControllerManagerKey,
      .SchedulerCert = tree.SchedulerCert,
      .SchedulerKey = tree.SchedulerKey,
      .ProxyCert = tree.ProxyCert,
      .ProxyKey = tree.ProxyKey,
      .AdminCert = tree.AdminCert,
      .AdminKey = tree.AdminKey,
      .KubeletClientCert = tree.KubeletClientCert,
      .KubeletClientKey = tree.KubeletClientKey,
      .FrontProxyCACert = tree.FrontProxyCACert,
      .FrontProxyCAKey = tree.FrontProxyCAKey,
      .FrontProxyClientCert = tree.FrontProxyClientCert,
      .FrontProxyClientKey = tree.FrontProxyClientKey,
      .EtcdCACert = tree.EtcdCACert,
      .EtcdCAKey = tree.EtcdCAKey,
      .EtcdPeerCert = tree.EtcdPeerCert,
      .EtcdPeerKey = tree.EtcdPeerKey,
      .EtcdServerCert = tree.EtcdServerCert,
      .EtcdServerKey = tree.EtcdServerKey,
      .EtcdHealthcheckCert = tree.EtcdHealthcheckCert,
      .EtcdHealthcheckKey = tree.EtcdHealthcheckKey,
      .EtcdAPIClientCert = tree.EtcdAPIClientCert,
      .EtcdAPIClientKey = tree.EtcdAPIClientKey,
      .CiliumCACert = tree.CiliumCACert,
      .CiliumCAKey = tree.CiliumCAKey,
      .CiliumHubbleBaseCert = tree.CiliumHubbleBaseCert,
      .CiliumHubbleBaseKey = tree.CiliumHubbleBaseKey,
      .CiliumHubbleRelayCert = tree.CiliumHubbleRelayCert,
      .CiliumHubbleRelayKey = tree.CiliumHubbleRelayKey,
      .MtlsClusterCACert = tree.MtlsClusterCACert,
      .MtlsClusterCAKey = tree.MtlsClusterCAKey,
      .MtlsServerMastersCert = tree.MtlsServerMastersCert,
      .MtlsServerMastersKey = tree.MtlsServerMastersKey,
      .MtlsClientMastersCert = tree.MtlsClientMastersCert,
      .MtlsClientMastersKey = tree.MtlsClientMastersKey,
      .MtlsAPIHostsCACert = tree.MtlsAPIHostsCACert,
      .ServiceAccountPrivateKey = tree.ServiceAccountPrivateKey,
  };
}

}  // namespace kestrune::testing
