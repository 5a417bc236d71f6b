/*
 * Holds the PKI tree as one compile-time table, a row per file, and answers questions about it.
 * Small constexpr helpers build most rows, and static assertions then check the references, the
 * row count and the write order, so a bad edit fails the build instead of a delivery. The public
 * functions hand out pointers and views into this table, which has static storage, so they stay
 * valid for the whole run. Whether a row applies to a delivery is worked out from the row's due
 * condition and the options alone.
 */
#include "internal/pkg/file/layout.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <iterator>

#include "lib/pkg/file/file.h"

namespace kestrune::file {
namespace {

using O = WritePKITreeOpts;
using lib::file::CertsPerm;
using lib::file::KeysPerm;

// The trailing slash counts: NameInDir cuts exactly these five characters, so "mtls/x.crt" becomes
// "x.crt".
constexpr std::string_view kMtlsPrefix = "mtls/";

// Deriving the directory from the path keeps the two in step in rows made by Cert and Key; rows
// spelled out as LayoutFile state it by hand. "etcd/ca.crt" gives kPKI, as its subdirectory is
// part of the name.
constexpr TreeDir dirOf(std::string_view path) {
  return path.starts_with(kMtlsPrefix) ? TreeDir::kMTLS : TreeDir::kPKI;
}

// The values are positional, so they must follow the member order of LayoutFile. Leaving out
// `signedBy` marks a CA certificate, which isConsistent relies on when it checks the signer of a
// leaf.
constexpr LayoutFile Cert(Stage stage, std::string_view path, Source source, std::string_view field,
                          std::string_view commonName, Due due, std::string_view signedBy = {}) {
  return {stage,      FileKind::kCert, dirOf(path), path, source,  field,
          commonName, CertsPerm,       due,         {},   signedBy};
}

// `publicKeyIn` has no default, so a key row cannot be written without naming the file that holds
// its public half.
constexpr LayoutFile Key(Stage stage, std::string_view path, Source source, std::string_view field,
                         Due due, std::string_view publicKeyIn) {
  return {stage, FileKind::kKey, dirOf(path), path,        source, field,
          {},    KeysPerm,       due,         publicKeyIn, {}};
}

constexpr Stage kCACerts = Stage::kCACerts;
constexpr Stage kCAKeys = Stage::kCAKeys;
constexpr Stage kMtlsCA = Stage::kMtlsCA;
constexpr Stage kCerts = Stage::kCerts;
constexpr Stage kKeys = Stage::kKeys;
// These four are due conditions, unlike the stages above: kMtlsCA says in which stage a file is
// written, kMtls and kClusterCA say when it is.
constexpr Due kAlways = Due::kAlways;
constexpr Due kNewTree = Due::kNewTree;
constexpr Due kMtls = Due::kMtlsPresent;
constexpr Due kClusterCA = Due::kClusterCADelivered;

// clang-format off
constexpr std::array kLayout = {
    Cert(kCACerts, "ca.crt", &O::RootCACert, "root_ca_cert", "kubernetes", kNewTree),
    Cert(kCACerts, "front-proxy-ca.crt", &O::FrontProxyCACert, "front_proxy_ca_cert", "front-proxy-ca", kNewTree),
    Cert(kCACerts, "etcd/ca.crt", &O::EtcdCACert, "etcd_ca_cert", "etcd-ca", kNewTree),
    Cert(kCACerts, "cilium/ca.crt", &O::CiliumCACert, "cilium_ca_cert", "cilium-ca", kNewTree),

    Key(kCAKeys, "ca.key", &O::RootCAKey, "root_ca_key", kNewTree, "ca.crt"),
    Key(kCAKeys, "front-proxy-ca.key", &O::FrontProxyCAKey, "front_proxy_ca_key", kNewTree, "front-proxy-ca.crt"),
    Key(kCAKeys, "etcd/ca.key", &O::EtcdCAKey, "etcd_ca_key", kNewTree, "etcd/ca.crt"),
    Key(kCAKeys, "cilium/ca.key", &O::CiliumCAKey, "cilium_ca_key", kNewTree, "cilium/ca.crt"),

    LayoutFile{Stage::kServiceAccountKeypair, FileKind::kKeypair, TreeDir::kPKI, "sa.key",
               &O::ServiceAccountPrivateKey, "service_account_private_key", {}, KeysPerm, kNewTree,
               "sa.pub", {}},
    LayoutFile{Stage::kServiceAccountKeypair, FileKind::kKeypair, TreeDir::kPKI, "sa.pub",
               nullptr, {}, {}, KeysPerm, kNewTree, {}, {}},

    Cert(kMtlsCA, "mtls/mtls-cluster-ca.crt", &O::MtlsClusterCACert, "mtls_cluster_ca_cert", "mtls-cluster-ca", kClusterCA),
    Key(kMtlsCA, "mtls/mtls-cluster-ca.key", &O::MtlsClusterCAKey, "mtls_cluster_ca_key", kClusterCA, "mtls/mtls-cluster-ca.crt"),
    Cert(kMtlsCA, "mtls/mtls-api-hosts-ca.crt", &O::MtlsAPIHostsCACert, "mtls_api_hosts_ca_cert", "mtls-api-hosts-ca", Due::kDeliveredWithClusterCA),
    LayoutFile{kMtlsCA, FileKind::kCABundle, TreeDir::kMTLS, "mtls/mtls-ca-bundle.crt",
               nullptr, {}, {}, CertsPerm, kClusterCA, {}, {}},

    Cert(kCerts, "apiserver.crt", &O::APIServerCert, "api_server_cert", "kube-apiserver", kAlways, "ca.crt"),
    Cert(kCerts, "controller-manager.crt", &O::ControllerManagerCert, "controller_manager_cert", "system:kube-controller-manager", kAlways, "ca.crt"),
    Cert(kCerts, "scheduler.crt", &O::SchedulerCert, "scheduler_cert", "system:kube-scheduler", kAlways, "ca.crt"),
    Cert(kCerts, "proxy.crt", &O::ProxyCert, "proxy_cert", "system:kube-proxy", kAlways, "ca.crt"),
    Cert(kCerts, "admin.crt", &O::AdminCert, "admin_cert", "kube-admin", kAlways, "ca.crt"),
    Cert(kCerts, "apiserver-kubelet-client.crt", &O::KubeletClientCert, "kubelet_client_cert", "kube-apiserver-kubelet-client", kAlways, "ca.crt"),
    Cert(kCerts, "front-proxy-client.crt", &O::FrontProxyClientCert, "front_proxy_client_cert", "front-proxy-client", kAlways, "front-proxy-ca.crt"),
    Cert(kCerts, "etcd/server.crt", &O::EtcdServerCert, "etcd_server_cert", "etcd-server", kAlways, "etcd/ca.crt"),
    Cert(kCerts, "etcd/peer.crt", &O::EtcdPeerCert, "etcd_peer_cert", "etcd-peer", kAlways, "etcd/ca.crt"),
    Cert(kCerts, "etcd/healthcheck-client.crt", &O::EtcdHealthcheckCert, "etcd_healthcheck_cert", "kube-etcd-healthcheck-client", kAlways, "etcd/ca.crt"),
    Cert(kCerts, "apiserver-etcd-client.crt", &O::EtcdAPIClientCert, "etcd_api_client_cert", "kube-apiserver-etcd-client", kAlways, "etcd/ca.crt"),
    Cert(kCerts, "cilium/hubble-base.crt", &O::CiliumHubbleBaseCert, "cilium_hubble_base_cert", "cilium-hubble-base", kAlways, "cilium/ca.crt"),
    Cert(kCerts, "cilium/hubble-relay.crt", &O::CiliumHubbleRelayCert, "cilium_hubble_relay_cert", "cilium-hubble-relay", kAlways, "cilium/ca.crt"),
    Cert(kCerts, "mtls/mtls-server-masters.crt", &O::MtlsServerMastersCert, "mtls_server_masters_cert", "mtls-server-masters", kMtls, "mtls/mtls-cluster-ca.crt"),
    Key(kCerts, "mtls/mtls-server-masters.key", &O::MtlsServerMastersKey, "mtls_server_masters_key", kMtls, "mtls/mtls-server-masters.crt"),
    Cert(kCerts, "mtls/mtls-client-masters.crt", &O::MtlsClientMastersCert, "mtls_client_masters_cert", "mtls-client-masters", kMtls, "mtls/mtls-cluster-ca.crt"),

    Key(kKeys, "apiserver.key", &O::APIServerKey, "api_server_key", kAlways, "apiserver.crt"),
    Key(kKeys, "controller-manager.key", &O::ControllerManagerKey, "controller_manager_key", kAlways, "controller-manager.crt"),
    Key(kKeys, "scheduler.key", &O::SchedulerKey, "scheduler_key", kAlways, "scheduler.crt"),
    Key(kKeys, "proxy.key", &O::ProxyKey, "proxy_key", kAlways, "proxy.crt"),
    Key(kKeys, "admin.key", &O::AdminKey, "admin_key", kAlways, "admin.crt"),
    Key(kKeys, "apiserver-kubelet-client.key", &O::KubeletClientKey, "kubelet_client_key", kAlways, "apiserver-kubelet-client.crt"),
    Key(kKeys, "front-proxy-client.key", &O::FrontProxyClientKey, "front_proxy_client_key", kAlways, "front-proxy-client.crt"),
    Key(kKeys, "etcd/server.key", &O::EtcdServerKey, "etcd_server_key", kAlways, "etcd/server.crt"),
    Key(kKeys, "etcd/peer.key", &O::EtcdPeerKey, "etcd_peer_key", kAlways, "etcd/peer.crt"),
    Key(kKeys, "etcd/healthcheck-client.key", &O::EtcdHealthcheckKey, "etcd_healthcheck_key", kAlways, "etcd/healthcheck-client.crt"),
    Key(kKeys, "apiserver-etcd-client.key", &O::EtcdAPIClientKey, "etcd_api_client_key", kAlways, "apiserver-etcd-client.crt"),
    Key(kKeys, "cilium/hubble-base.key", &O::CiliumHubbleBaseKey, "cilium_hubble_base_key", kAlways, "cilium/hubble-base.crt"),
    Key(kKeys, "cilium/hubble-relay.key", &O::CiliumHubbleRelayKey, "cilium_hubble_relay_key", kAlways, "cilium/hubble-relay.crt"),
    Key(kKeys, "mtls/mtls-client-masters.key", &O::MtlsClientMastersKey, "mtls_client_masters_key", kMtls, "mtls/mtls-client-masters.crt"),
};
// clang-format on

constexpr const LayoutFile* find(std::string_view path) {
  // No row has an empty path, so an empty reference finds nothing and gives nullptr.
  for (const LayoutFile& file : kLayout) {
    if (file.path == path) return &file;
  }
  return nullptr;
}

// The references of the table hold: a private key's public half is in a
// certificate (or, for sa.key, in sa.pub), a leaf names a CA certificate,
// which is signed by no other, and only derived files lack a source.
constexpr bool isConsistent(const LayoutFile& file) {
  const LayoutFile* publicKeyIn = find(file.publicKeyIn);
  const LayoutFile* signedBy = find(file.signedBy);
  // An empty reference passes, one to a path outside the table fails. For example, "etcd/peer.key"
  // names the certificate "etcd/peer.crt", which names "etcd/ca.crt", whose own `signedBy` is
  // empty. A leaf signed by another leaf fails here.
  const bool referencesHold =
      (file.publicKeyIn.empty() || (publicKeyIn != nullptr && publicKeyIn->kind != FileKind::kKey &&
                                    publicKeyIn->kind != FileKind::kCABundle)) &&
      (file.signedBy.empty() ||
       (signedBy != nullptr && signedBy->kind == FileKind::kCert && signedBy->signedBy.empty()));
  // Both comparisons hold in two directions: a source without a field name fails as does a field
  // name without a source, and a key with a common name fails as does a certificate without one.
  return referencesHold && (file.source == nullptr) == file.field.empty() &&
         (file.kind == FileKind::kCert) == !file.commonName.empty();
}

// By stage the rows are 4 + 4 + 2 + 4 + 16 + 14 = 44. Adding or removing a file means changing
// this number too.
static_assert(kLayout.size() == 44, "42 delivered files, sa.pub and the CA bundle");
static_assert(std::ranges::all_of(kLayout, isConsistent));
// Stages compare by their place in the enum, so its declaration order is the write order. Rows of
// equal stage pass in any order.
static_assert(std::ranges::is_sorted(kLayout, {}, &LayoutFile::stage), "write order");

// A key in the certificates stage directly follows its certificate.
constexpr bool keysOfTheCertificatesStageFollowTheirCertificate() {
  for (size_t i = 0; i < kLayout.size(); ++i) {
    const LayoutFile& file = kLayout[i];
    if (file.stage != Stage::kCerts || file.kind != FileKind::kKey) continue;
    // The tree writer takes a key that comes right after a certificate in this stage as that
    // certificate's key, so a misplaced row would pair the wrong two. The test for 0 comes first
    // because row 0 has no predecessor to read.
    if (i == 0 || kLayout[i - 1].path != file.publicKeyIn) return false;
  }
  return true;
}
static_assert(keysOfTheCertificatesStageFollowTheirCertificate());

// Two conditions of IsDue share this test, so the API hosts CA is never due without the cluster
// CA.
bool hasClusterCA(const WritePKITreeOpts& opts) { return !opts.MtlsClusterCACert.empty(); }

}  // namespace

std::span<const LayoutFile> LayoutFiles() { return kLayout; }

const LayoutFile* FindLayoutFile(std::string_view path) { return find(path); }

std::string_view NameInDir(const LayoutFile& file) {
  // The cut cannot run past the end, because each kMTLS row starts with the prefix: dirOf derives
  // the directory from it, and the bundle's row spells out both.
  return file.dir == TreeDir::kMTLS ? file.path.substr(kMtlsPrefix.size()) : file.path;
}

std::string PathToFileInMTLSDir(std::string_view fileName) {
  std::string joined = fmt::format("{}/mtls", PKITreeDir);
  if (!fileName.empty()) fmt::format_to(std::back_inserter(joined), "/{}", fileName);
  // Cleaning resolves ".." as well, so "../ca.crt" gives the ca.crt one level above the mTLS
  // directory.
  return lib::file::CleanPath(joined);
}

bool IsDue(const LayoutFile& file, const WritePKITreeOpts& opts) {
  // There is no default case, so a compiler can warn when Due gains a value that is not handled
  // here. The final return serves only values outside the enum.
  switch (file.due) {
    case Due::kAlways:
      return true;
    case Due::kNewTree:
      return opts.NewPKITree;
    case Due::kMtlsPresent:
      // One mTLS field that is not empty makes all four rows with this condition due, including
      // those whose own field is empty.
      return HasMtlsFields(opts);
    case Due::kClusterCADelivered:
      return hasClusterCA(opts);
    case Due::kDeliveredWithClusterCA:
      // This reads through `source`, which must not be null. The one row with this condition, the
      // API hosts CA, has a source; a derived file must not be given it.
      return hasClusterCA(opts) && !(opts.*file.source).empty();
  }
  return false;
}

bool InstalledWithNext(const LayoutFile& file) {
  // Names the first file of each pair, so the partner must stay the next row of the table. For the
  // server certificate a static assertion holds that; for sa.key and sa.pub it rests on the order
  // of the rows.
  return file.path == "sa.key" ||
         file.path == fmt::format("mtls/{}", MtlsServerCertName);
}

}  // namespace kestrune::file
