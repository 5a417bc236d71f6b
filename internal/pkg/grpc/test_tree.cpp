/*
 * Builds a task filled with test certificates and keys, and works out which files it should leave
 * under /etc/kubernetes/pki. One table ties each pair of task fields to a common name and a file
 * name. NewFullTask writes through the table's mutable accessors and ExpectedFiles reads through
 * its const ones, so a new table entry reaches both. FilesNotMatching then compares that map with
 * the disk.
 */
#include "internal/pkg/grpc/test_tree.h"

#include <fstream>
#include <sstream>
#include <vector>

#include "testing/testpki.h"

namespace kestrune::grpc::testing {
namespace {

using Task = ::kestrune::MasterPKITask;
using Field = const std::string& (Task::*)() const;
using MutableField = std::string* (Task::*)();

// Decides whether an item is made as a CA or a leaf, and whether it depends on the `mtls` flag.
enum class Kind { kCA, kMtlsCA, kLeaf, kMtlsLeaf };

// Pointers to the accessors of one certificate and its key. set_key and key must be both null or
// both set, since the writer tests one and the reader the other.
struct Item {
  Kind kind;
  const char* cn;
  const char* file;  // without .crt/.key
  MutableField set_cert;
  Field cert;
  MutableField set_key;  // null when the item has no key
  Field key;
};

// Pastes the field name into the four accessor names: root_ca gives mutable_root_ca_cert,
// root_ca_cert, mutable_root_ca_key and root_ca_key, and with the file "ca" stands for ca.crt and
// ca.key.
#define KESTRUNE_ITEM(kind, cn, file, field)                            \
  Item {                                                                \
    kind, cn, file, &Task::mutable_##field##_cert, &Task::field##_cert, \
        &Task::mutable_##field##_key, &Task::field##_key                \
  }

// The mtls-api-hosts-ca entry is spelled out because it carries no key, while the macro always
// names key accessors.
const std::vector<Item>& Items() {
  static const std::vector<Item> items = {
      KESTRUNE_ITEM(Kind::kCA, "kubernetes", "ca", root_ca),
      KESTRUNE_ITEM(Kind::kCA, "front-proxy-ca", "front-proxy-ca", front_proxy_ca),
      KESTRUNE_ITEM(Kind::kCA, "etcd-ca", "etcd/ca", etcd_ca),
      KESTRUNE_ITEM(Kind::kCA, "cilium-ca", "cilium/ca", cilium_ca),
      KESTRUNE_ITEM(Kind::kMtlsCA, "mtls-cluster-ca", "mtls/mtls-cluster-ca", mtls_cluster_ca),
      Item{Kind::kMtlsCA, "mtls-api-hosts-ca", "mtls/mtls-api-hosts-ca",
           &Task::mutable_mtls_api_hosts_ca_cert, &Task::mtls_api_hosts_ca_cert, nullptr, nullptr},
      KESTRUNE_ITEM(Kind::kLeaf, "kube-apiserver", "apiserver", api_server),
      KESTRUNE_ITEM(Kind::kLeaf, "system:kube-controller-manager", "controller-manager",
                    controller_manager),
      KESTRUNE_ITEM(Kind::kLeaf, "system:kube-scheduler", "scheduler", scheduler),
      KESTRUNE_ITEM(Kind::kLeaf, "system:kube-proxy", "proxy", proxy),
      KESTRUNE_ITEM(Kind::kLeaf, "kube-admin", "admin", admin),
      KESTRUNE_ITEM(Kind::kLeaf, "kube-apiserver-kubelet-client", "apiserver-kubelet-client",
                    kubelet_client),
      KESTRUNE_ITEM(Kind::kLeaf, "front-proxy-client", "front-proxy-client", front_proxy_client),
      KESTRUNE_ITEM(Kind::kLeaf, "etcd-server", "etcd/server", etcd_server),
      KESTRUNE_ITEM(Kind::kLeaf, "etcd-peer", "etcd/peer", etcd_peer),
      KESTRUNE_ITEM(Kind::kLeaf, "kube-etcd-healthcheck-client", "etcd/healthcheck-client",
                    etcd_healthcheck),
      KESTRUNE_ITEM(Kind::kLeaf, "kube-apiserver-etcd-client", "apiserver-etcd-client",
                    etcd_api_client),
      KESTRUNE_ITEM(Kind::kLeaf, "cilium-hubble-base", "cilium/hubble-base", cilium_hubble_base),
      KESTRUNE_ITEM(Kind::kLeaf, "cilium-hubble-relay", "cilium/hubble-relay", cilium_hubble_relay),
      KESTRUNE_ITEM(Kind::kMtlsLeaf, "mtls-server-masters", "mtls/mtls-server-masters",
                    mtls_server_masters),
      KESTRUNE_ITEM(Kind::kMtlsLeaf, "mtls-client-masters", "mtls/mtls-client-masters",
                    mtls_client_masters),
  };
  return items;
}

#undef KESTRUNE_ITEM

bool IsMtls(Kind kind) { return kind == Kind::kMtlsCA || kind == Kind::kMtlsLeaf; }
bool IsCA(Kind kind) { return kind == Kind::kCA || kind == Kind::kMtlsCA; }

}  // namespace

Task NewFullTask(const std::string& key_pem, bool mtls) {
  // Passed as the issuer of every leaf but not stored in the task, so the leaves do not chain to
  // the CAs placed beside them.
  const kestrune::testing::KeyPair issuer = kestrune::testing::NewCA("test-issuer", key_pem);
  Task task;
  task.set_new_pki_tree(true);
  task.set_service_account_private_key(key_pem);
  for (const Item& item : Items()) {
    // Skipped items keep empty fields, which ExpectedFiles takes as absent.
    if (IsMtls(item.kind) && !mtls) continue;
    const kestrune::testing::KeyPair pair =
        IsCA(item.kind) ? kestrune::testing::NewCA(item.cn, key_pem)
                        : kestrune::testing::NewLeaf(item.cn, issuer, true, true, key_pem);
    *(task.*item.set_cert)() = pair.cert_pem;
    if (item.set_key != nullptr) *(task.*item.set_key)() = pair.key_pem;
  }
  return task;
}

// Maps paths relative to the PKI directory to contents. sa.key is always listed; an item with an
// empty certificate adds neither .crt nor .key, so a task made with `mtls` false expects nothing
// under mtls/.
std::map<std::string, std::string> ExpectedFiles(const Task& task) {
  std::map<std::string, std::string> files = {{"sa.key", task.service_account_private_key()}};
  for (const Item& item : Items()) {
    if ((task.*item.cert)().empty()) continue;
    files[std::string(item.file) + ".crt"] = (task.*item.cert)();
    if (item.key != nullptr) files[std::string(item.file) + ".key"] = (task.*item.key)();
  }
  return files;
}

// Returns the names whose file is missing or differs; files on disk that are not in `expected` go
// unnoticed.
std::vector<std::string> FilesNotMatching(const std::map<std::string, std::string>& expected) {
  std::vector<std::string> differing;
  for (const auto& [name, contents] : expected) {
    std::ifstream in("/etc/kubernetes/pki/" + name, std::ios::binary);
    std::ostringstream read;
    read << in.rdbuf();
    // The stream test catches a file that cannot be opened, which would otherwise pass as equal to
    // empty contents.
    if (!in || read.str() != contents) differing.push_back(name);
  }
  return differing;
}

}  // namespace kestrune::grpc::testing
