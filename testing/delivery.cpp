/*
 * Builds one complete delivery from two tables, whose rows pair a field stem with a common name;
 * reflection turns each row into two fields of the task. The tree's CAs and leaves share a single
 * key, while the mutual-TLS authorities and certificates are made one by one. These are also kept
 * as key pairs beside the task, so a test can dial with the material it delivered.
 */
#include "testing/delivery.h"

#include "testing/clients.h"

namespace kestrune::testing {

namespace {

// The cluster's CAs and components: the stem of the task's "<stem>_cert" and
// "<stem>_key" fields and the certificate's common name.
struct Part {
  const char* field;
  const char* cn;
};

constexpr Part kCAs[] = {
    {"root_ca", "kubernetes"},
    {"front_proxy_ca", "front-proxy-ca"},
    {"etcd_ca", "etcd-ca"},
    {"cilium_ca", "cilium-ca"},
};

constexpr Part kLeaves[] = {
    {"api_server", "kube-apiserver"},
    {"controller_manager", "system:kube-controller-manager"},
    {"scheduler", "system:kube-scheduler"},
    {"proxy", "system:kube-proxy"},
    {"admin", "kube-admin"},
    {"kubelet_client", "kube-apiserver-kubelet-client"},
    {"front_proxy_client", "front-proxy-client"},
    {"etcd_server", "etcd-server"},
    {"etcd_peer", "etcd-peer"},
    {"etcd_healthcheck", "kube-etcd-healthcheck-client"},
    {"etcd_api_client", "kube-apiserver-etcd-client"},
    {"cilium_hubble_base", "cilium-hubble-base"},
    {"cilium_hubble_relay", "cilium-hubble-relay"},
};

// `name` must be a string field of the task. FindFieldByName returns null for an unknown name,
// which SetString can't take, so a misspelt stem in the tables shows up at run time and not when
// compiling.
void setField(kestrune::MasterPKITask& task, const std::string& name, const std::string& value) {
  task.GetReflection()->SetString(&task, task.GetDescriptor()->FindFieldByName(name), value);
}

// Sets `part`'s certificate to `cert` and its key to `key`.
void setPair(kestrune::MasterPKITask& task, const Part& part, const std::string& cert,
             const std::string& key) {
  // The stem "etcd_ca" fills the fields "etcd_ca_cert" and "etcd_ca_key".
  setField(task, std::string(part.field) + "_cert", cert);
  setField(task, std::string(part.field) + "_key", key);
}

}  // namespace

Delivery NewDelivery(const std::string& task_id) {
  Delivery d;
  const std::string& key = SharedRsaKeyPem();
  kestrune::MasterPKITask& t = d.task;
  t.set_task_id(task_id);
  t.set_new_pki_tree(true);
  for (const Part& ca : kCAs) setPair(t, ca, NewCA(ca.cn, key).cert_pem, key);
  t.set_service_account_private_key(key);
  for (const Part& leaf : kLeaves) {
    // NewCert gets just the common name and the key here; no CA of the tree is passed to it.
    setPair(t, leaf, NewCert({.cn = leaf.cn, .key_pem = key}).cert_pem, key);
  }

  d.cluster_ca = NewCA("mtls-cluster-ca");
  d.api_hosts_ca = NewCA("mtls-api-hosts-ca");
  d.server =
      NewLeaf("mtls-server-masters", d.cluster_ca, /*client_auth=*/true, /*server_auth=*/true);
  d.client =
      NewLeaf("mtls-client-masters", d.cluster_ca, /*client_auth=*/true, /*server_auth=*/false);
  // This client stays out of the task, as does the key of its CA; a test finds both in the
  // Delivery.
  d.api_hosts_client = NewLeaf("api-host", d.api_hosts_ca, true, false);
  t.set_mtls_cluster_ca_cert(d.cluster_ca.cert_pem);
  t.set_mtls_cluster_ca_key(d.cluster_ca.key_pem);
  t.set_mtls_api_hosts_ca_cert(d.api_hosts_ca.cert_pem);
  t.set_mtls_server_masters_cert(d.server.cert_pem);
  t.set_mtls_server_masters_key(d.server.key_pem);
  t.set_mtls_client_masters_cert(d.client.cert_pem);
  t.set_mtls_client_masters_key(d.client.key_pem);
  return d;
}

std::shared_ptr<::grpc::ChannelCredentials> MTLSClient(const Delivery& delivery,
                                                       const KeyPair* client) {
  // With the roots alone, the client checks the server but shows no certificate.
  if (client == nullptr) return TLSCredentials({.roots_pem = delivery.cluster_ca.cert_pem});
  return TLSCredentials({delivery.cluster_ca.cert_pem, client->cert_pem, client->key_pem});
}

}  // namespace kestrune::testing
