/*
 * Copies the documents of a test tree field by field into one delivery message, with the mTLS
 * group left out on request.
 */
#include "reliability/tasks.h"

namespace kestrune::reliability {

// The tree is only read and the setters copy its strings, so a caller may change or clear single
// fields of the result, say to make a broken delivery, without touching the shared tree.
MasterPKITask TaskOf(const testing::TestPKITree& t, const std::string& task_id, bool with_mtls) {
  MasterPKITask task;
  task.set_task_id(task_id);
  task.set_new_pki_tree(true);
  // These 35 documents go into every delivery: 17 certificate and key pairs, then the service
  // account key. Each setter must take the field of the same role, since a certificate paired with
  // another's key no longer matches it.
  task.set_root_ca_cert(t.RootCACert);
  task.set_root_ca_key(t.RootCAKey);
  task.set_api_server_cert(t.APIServerCert);
  task.set_api_server_key(t.APIServerKey);
  task.set_controller_manager_cert(t.ControllerManagerCert);
  task.set_controller_manager_key(t.ControllerManagerKey);
  task.set_scheduler_cert(t.SchedulerCert);
  task.set_scheduler_key(t.SchedulerKey);
  task.set_proxy_cert(t.ProxyCert);
  task.set_proxy_key(t.ProxyKey);
  task.set_admin_cert(t.AdminCert);
  task.set_admin_key(t.AdminKey);
  task.set_kubelet_client_cert(t.KubeletClientCert);
  task.set_kubelet_client_key(t.KubeletClientKey);
  task.set_front_proxy_ca_cert(t.FrontProxyCACert);
  task.set_front_proxy_ca_key(t.FrontProxyCAKey);
  task.set_front_proxy_client_cert(t.FrontProxyClientCert);
  task.set_front_proxy_client_key(t.FrontProxyClientKey);
  task.set_etcd_ca_cert(t.EtcdCACert);
  task.set_etcd_ca_key(t.EtcdCAKey);
  task.set_etcd_peer_cert(t.EtcdPeerCert);
  task.set_etcd_peer_key(t.EtcdPeerKey);
  task.set_etcd_server_cert(t.EtcdServerCert);
  task.set_etcd_server_key(t.EtcdServerKey);
  task.set_etcd_healthcheck_cert(t.EtcdHealthcheckCert);
  task.set_etcd_healthcheck_key(t.EtcdHealthcheckKey);
  task.set_etcd_api_client_cert(t.EtcdAPIClientCert);
  task.set_etcd_api_client_key(t.EtcdAPIClientKey);
  task.set_cilium_ca_cert(t.CiliumCACert);
  task.set_cilium_ca_key(t.CiliumCAKey);
  task.set_cilium_hubble_base_cert(t.CiliumHubbleBaseCert);
  task.set_cilium_hubble_base_key(t.CiliumHubbleBaseKey);
  task.set_cilium_hubble_relay_cert(t.CiliumHubbleRelayCert);
  task.set_cilium_hubble_relay_key(t.CiliumHubbleRelayKey);
  // The one document here without a certificate beside it; only the private half is sent.
  task.set_service_account_private_key(t.ServiceAccountPrivateKey);
  // Without mTLS these fields stay unset and read as empty strings, which leaves the delivery with
  // no server pair for mutual TLS.
  if (with_mtls) {
    task.set_mtls_cluster_ca_cert(t.MtlsClusterCACert);
    task.set_mtls_cluster_ca_key(t.MtlsClusterCAKey);
    task.set_mtls_server_masters_cert(t.MtlsServerMastersCert);
    task.set_mtls_server_masters_key(t.MtlsServerMastersKey);
    task.set_mtls_client_masters_cert(t.MtlsClientMastersCert);
    task.set_mtls_client_masters_key(t.MtlsClientMastersKey);
    // Only the certificate of this CA is sent, so the group is three pairs and one single: seven
    // documents.
    task.set_mtls_api_hosts_ca_cert(t.MtlsAPIHostsCACert);
  }
  return task;
}

}  // namespace kestrune::reliability
