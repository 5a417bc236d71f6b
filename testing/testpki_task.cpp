#include "testing/testpki_task.h"

#include <array>

#include "testing/files.h"

namespace kestrune::testing {
namespace {

using Task = ::kestrune::MasterPKITask;

// One document of a delivery: its place in the tree, its field in the task
// and the file it becomes.
struct Document {
  std::string TestPKITree::*source;
  std::string* (Task::*mutableField)();
  const std::string& (Task::*field)() const;
  const char* file;  // relative to /etc/kubernetes/pki
  bool mtls;
};

#define KESTRUNE_DOCUMENT(source, field, file, mtls) \
  Document { &TestPKITree::source, &Task::mutable_##field, &Task::field, file, mtls }

constexpr std::array kDocuments = {
    KESTRUNE_DOCUMENT(RootCACert, root_ca_cert, "ca.crt", false),
    KESTRUNE_DOCUMENT(RootCAKey, root_ca_key, "ca.key", false),
    KESTRUNE_DOCUMENT(APIServerCert, api_server_cert, "apiserver.crt", false),
    KESTRUNE_DOCUMENT(APIServerKey, api_server_key, "apiserver.key", false),
    KESTRUNE_DOCUMENT(ControllerManagerCert, controller_manager_cert, "controller-manager.crt",
                      false),
    KESTRUNE_DOCUMENT(ControllerManagerKey, controller_manager_key, "controller-manager.key",
                      false),
    KESTRUNE_DOCUMENT(SchedulerCert, scheduler_cert, "scheduler.crt", false),
    KESTRUNE_DOCUMENT(SchedulerKey, scheduler_key, "scheduler.key", false),
    KESTRUNE_DOCUMENT(ProxyCert, proxy_cert, "proxy.crt", false),
    KESTRUNE_DOCUMENT(ProxyKey, proxy_key, "proxy.key", false),
    KESTRUNE_DOCUMENT(AdminCert, admin_cert, "admin.crt", false),
    KESTRUNE_DOCUMENT(AdminKey, admin_key, "admin.key", false),
    KESTRUNE_DOCUMENT(KubeletClientCert, kubelet_client_cert, "apiserver-kubelet-client.crt",
                      false),
    KESTRUNE_DOCUMENT(KubeletClientKey, kubelet_client_key, "apiserver-kubelet-client.key", false),
    KESTRUNE_DOCUMENT(FrontProxyCACert, front_proxy_ca_cert, "front-proxy-ca.crt", false),
    KESTRUNE_DOCUMENT(FrontProxyCAKey, front_proxy_ca_key, "front-proxy-ca.key", false),
    KESTRUNE_DOCUMENT(FrontProxyClientCert, front_proxy_client_cert, "front-proxy-client.crt",
                      false),
    KESTRUNE_DOCUMENT(FrontProxyClientKey, front_proxy_client_key, "front-proxy-client.key", false),
    KESTRUNE_DOCUMENT(EtcdCACert, etcd_ca_cert, "etcd/ca.crt", false),
    KESTRUNE_DOCUMENT(EtcdCAKey, etcd_ca_key, "etcd/ca.key", false),
    KESTRUNE_DOCUMENT(EtcdPeerCert, etcd_peer_cert, "etcd/peer.crt", false),
    KESTRUNE_DOCUMENT(EtcdPeerKey, etcd_peer_key, "etcd/peer.key", false),
    KESTRUNE_DOCUMENT(EtcdServerCert, etcd_server_cert, "etcd/server.crt", false),
    KESTRUNE_DOCUMENT(EtcdServerKey, etcd_server_key, "etcd/server.key", false),
    KESTRUNE_DOCUMENT(EtcdHealthcheckCert, etcd_healthcheck_cert, "etcd/healthcheck-client.crt",
                      false),
    KESTRUNE_DOCUMENT(EtcdHealthcheckKey, etcd_healthcheck_key, "etcd/healthcheck-client.key",
                      false),
    KESTRUNE_DOCUMENT(EtcdAPIClientCert, etcd_api_client_cert, "apiserver-etcd-client.crt", false),
    KESTRUNE_DOCUMENT(EtcdAPIClientKey, etcd_api_client_key, "apiserver-etcd-client.key", false),
    KESTRUNE_DOCUMENT(CiliumCACert, cilium_ca_cert, "cilium/ca.crt", false),
    KESTRUNE_DOCUMENT(CiliumCAKey, cilium_ca_key, "cilium/ca.key", false),
    KESTRUNE_DOCUMENT(CiliumHubbleBaseCert, cilium_hubble_base_cert, "cilium/hubble-base.crt",
                      false),
    KESTRUNE_DOCUMENT(CiliumHubbleBaseKey, cilium_hubble_base_key, "cilium/hubble-base.key", false),
    KESTRUNE_DOCUMENT(CiliumHubbleRelayCert, cilium_hubble_relay_cert, "cilium/hubble-relay.crt",
                      false),
    KESTRUNE_DOCUMENT(CiliumHubbleRelayKey, cilium_hubble_relay_key, "cilium/hubble-relay.key",
                      false),
    KESTRUNE_DOCUMENT(MtlsClusterCACert, mtls_cluster_ca_cert, "mtls/mtls-cluster-ca.crt", true),
    KESTRUNE_DOCUMENT(MtlsClusterCAKey, mtls_cluster_ca_key, "mtls/mtls-cluster-ca.key", true),
    KESTRUNE_DOCUMENT(MtlsServerMastersCert, mtls_server_masters_cert,
                      "mtls/mtls-server-masters.crt", true),
    KESTRUNE_DOCUMENT(MtlsServerMastersKey, mtls_server_masters_key, "mtls/mtls-server-masters.key",
                      true),
    KESTRUNE_DOCUMENT(MtlsClientMastersCert, mtls_client_masters_cert,
                      "mtls/mtls-client-masters.crt", true),
    KESTRUNE_DOCUMENT(MtlsClientMastersKey, mtls_client_masters_key, "mtls/mtls-client-masters.key",
                      true),
    KESTRUNE_DOCUMENT(MtlsAPIHostsCACert, mtls_api_hosts_ca_cert, "mtls/mtls-api-hosts-ca.crt",
                      true),
    KESTRUNE_DOCUMENT(ServiceAccountPrivateKey, service_account_private_key, "sa.key", false),
};

#undef KESTRUNE_DOCUMENT

}  // namespace

Task ToMasterPKITask(const TestPKITree& tree, bool newPKITree, bool withMtls) {
  Task task;
  task.set_new_pki_tree(newPKITree);
  for (const Document& document : kDocuments) {
    if (document.mtls && !withMtls) continue;
    *(task.*document.mutableField)() = tree.*document.source;
  }
  return task;
}

std::map<std::string, std::string> ExpectedFiles(const Task& task) {
  std::map<std::string, std::string> files;
  for (const Document& document : kDocuments) {
    const std::string& contents = (task.*document.field)();
    if (!contents.empty()) files[document.file] = contents;
  }
  return files;
}

std::vector<std::string> FilesNotMatching(const std::map<std::string, std::string>& expected) {
  std::vector<std::string> differing;
  for (const auto& [name, contents] : expected) {
    if (ReadFile("/etc/kubernetes/pki/" + name) != contents) differing.push_back(name);
  }
  return differing;
}

}  // namespace kestrune::testing
