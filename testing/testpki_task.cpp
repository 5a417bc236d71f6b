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
// A certificate and its key: <name>Cert and <name>Key, <field>_cert and
// <field>_key, <file>.crt and <file>.key.
#define KESTRUNE_PAIR(name, field, file, mtls)                    \
  KESTRUNE_DOCUMENT(name##Cert, field##_cert, file ".crt", mtls), \
      KESTRUNE_DOCUMENT(name##Key, field##_key, file ".key", mtls)

constexpr std::array kDocuments = {
    KESTRUNE_PAIR(RootCA, root_ca, "ca", false),
    KESTRUNE_PAIR(APIServer, api_server, "apiserver", false),
    KESTRUNE_PAIR(ControllerManager, controller_manager, "controller-manager", false),
    KESTRUNE_PAIR(Scheduler, scheduler, "scheduler", false),
    KESTRUNE_PAIR(Proxy, proxy, "proxy", false),
    KESTRUNE_PAIR(Admin, admin, "admin", false),
    KESTRUNE_PAIR(KubeletClient, kubelet_client, "apiserver-kubelet-client", false),
    KESTRUNE_PAIR(FrontProxyCA, front_proxy_ca, "front-proxy-ca", false),
    KESTRUNE_PAIR(FrontProxyClient, front_proxy_client, "front-proxy-client", false),
    KESTRUNE_PAIR(EtcdCA, etcd_ca, "etcd/ca", false),
    KESTRUNE_PAIR(EtcdPeer, etcd_peer, "etcd/peer", false),
    KESTRUNE_PAIR(EtcdServer, etcd_server, "etcd/server", false),
    KESTRUNE_PAIR(EtcdHealthcheck, etcd_healthcheck, "etcd/healthcheck-client", false),
    KESTRUNE_PAIR(EtcdAPIClient, etcd_api_client, "apiserver-etcd-client", false),
    KESTRUNE_PAIR(CiliumCA, cilium_ca, "cilium/ca", false),
    KESTRUNE_PAIR(CiliumHubbleBase, cilium_hubble_base, "cilium/hubble-base", false),
    KESTRUNE_PAIR(CiliumHubbleRelay, cilium_hubble_relay, "cilium/hubble-relay", false),
    KESTRUNE_PAIR(MtlsClusterCA, mtls_cluster_ca, "mtls/mtls-cluster-ca", true),
    KESTRUNE_PAIR(MtlsServerMasters, mtls_server_masters, "mtls/mtls-server-masters", true),
    KESTRUNE_PAIR(MtlsClientMasters, mtls_client_masters, "mtls/mtls-client-masters", true),
    KESTRUNE_DOCUMENT(MtlsAPIHostsCACert, mtls_api_hosts_ca_cert, "mtls/mtls-api-hosts-ca.crt",
                      true),
    KESTRUNE_DOCUMENT(ServiceAccountPrivateKey, service_account_private_key, "sa.key", false),
};
static_assert(kDocuments.size() == 42, "a delivery carries 42 documents");

#undef KESTRUNE_PAIR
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
