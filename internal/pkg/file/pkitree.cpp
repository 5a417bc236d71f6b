#include "internal/pkg/file/pkitree.h"

#include <fmt/format.h>

#include <array>
#include <deque>
#include <span>
#include <string>
#include <vector>

#include "lib/pkg/file/file.h"
#include "lib/pkg/grpcutil/grpcutil.h"
#include "pki/pkg/pki/pki.h"

namespace kestrune::file {
namespace {

constexpr std::string_view kKubernetesDir = "/etc/kubernetes";
constexpr std::string_view kPKIDir = "pki";

using Field = std::string_view WritePKITreeOpts::*;

// The seven mTLS fields, in record order.
constexpr std::array<Field, 7> kMtlsFields = {
    &WritePKITreeOpts::MtlsClusterCACert,     &WritePKITreeOpts::MtlsClusterCAKey,
    &WritePKITreeOpts::MtlsServerMastersCert, &WritePKITreeOpts::MtlsServerMastersKey,
    &WritePKITreeOpts::MtlsClientMastersCert, &WritePKITreeOpts::MtlsClientMastersKey,
    &WritePKITreeOpts::MtlsAPIHostsCACert,
};

// The directory a file of the tree lives in.
enum class Dir {
  kPKI,   // /etc/kubernetes/pki, possibly with a subdirectory in the name
  kMTLS,  // /etc/kubernetes/pki/mtls
};

// When a file of a stage is due.
enum class When {
  kAlways,
  kMtlsPresent,  // HasMtlsFields
  kDelivered,    // its own source field is not empty
};

// What a file holds; a certificate is checked for its common name. The
// masters' server certificate is installed together with its key, since the
// server loads the two at start-up and cannot start from a split pair.
enum class Kind { kCert, kKey, kServerCertAndKey };

// One file of a stage: where it goes, where its bytes come from, how it is
// checked and when it is due.
struct TreeFile {
  Kind kind;
  Dir dir;
  std::string_view name;
  Field source;
  std::string_view commonName;  // certificates only
  When when = When::kAlways;
};

constexpr TreeFile Cert(Dir dir, std::string_view name, Field source, std::string_view commonName,
                        When when = When::kAlways) {
  return {Kind::kCert, dir, name, source, commonName, when};
}

constexpr TreeFile ServerCertAndKey(std::string_view name, Field source,
                                    std::string_view commonName, When when) {
  return {Kind::kServerCertAndKey, Dir::kMTLS, name, source, commonName, when};
}

constexpr TreeFile Key(Dir dir, std::string_view name, Field source, When when = When::kAlways) {
  return {Kind::kKey, dir, name, source, {}, when};
}

using O = WritePKITreeOpts;
constexpr Dir kPKI = Dir::kPKI;
constexpr Dir kMTLS = Dir::kMTLS;

constexpr std::array kCACerts = {
    Cert(kPKI, "ca.crt", &O::RootCACert, "kubernetes"),
    Cert(kPKI, "front-proxy-ca.crt", &O::FrontProxyCACert, "front-proxy-ca"),
    Cert(kPKI, "etcd/ca.crt", &O::EtcdCACert, "etcd-ca"),
    Cert(kPKI, "cilium/ca.crt", &O::CiliumCACert, "cilium-ca"),
};

constexpr std::array kCAKeys = {
    Key(kPKI, "ca.key", &O::RootCAKey),
    Key(kPKI, "front-proxy-ca.key", &O::FrontProxyCAKey),
    Key(kPKI, "etcd/ca.key", &O::EtcdCAKey),
    Key(kPKI, "cilium/ca.key", &O::CiliumCAKey),
};

// The mTLS CAs; the stage runs only when MtlsClusterCACert is delivered and
// ends with the CA bundle.
constexpr std::array kMtlsCAs = {
    Cert(kMTLS, "mtls-cluster-ca.crt", &O::MtlsClusterCACert, "mtls-cluster-ca"),
    Key(kMTLS, "mtls-cluster-ca.key", &O::MtlsClusterCAKey),
    Cert(kMTLS, "mtls-api-hosts-ca.crt", &O::MtlsAPIHostsCACert, "mtls-api-hosts-ca",
         When::kDelivered),
};
constexpr std::string_view kMtlsCABundle = "mtls-ca-bundle.crt";
constexpr std::string_view kMtlsServerMastersKey = "mtls-server-masters.key";

constexpr std::array kCerts = {
    Cert(kPKI, "apiserver.crt", &O::APIServerCert, "kube-apiserver"),
    Cert(kPKI, "controller-manager.crt", &O::ControllerManagerCert,
         "system:kube-controller-manager"),
    Cert(kPKI, "scheduler.crt", &O::SchedulerCert, "system:kube-scheduler"),
    Cert(kPKI, "proxy.crt", &O::ProxyCert, "system:kube-proxy"),
    Cert(kPKI, "admin.crt", &O::AdminCert, "kube-admin"),
    Cert(kPKI, "apiserver-kubelet-client.crt", &O::KubeletClientCert,
         "kube-apiserver-kubelet-client"),
    Cert(kPKI, "front-proxy-client.crt", &O::FrontProxyClientCert, "front-proxy-client"),
    Cert(kPKI, "etcd/server.crt", &O::EtcdServerCert, "etcd-server"),
    Cert(kPKI, "etcd/peer.crt", &O::EtcdPeerCert, "etcd-peer"),
    Cert(kPKI, "etcd/healthcheck-client.crt", &O::EtcdHealthcheckCert,
         "kube-etcd-healthcheck-client"),
    Cert(kPKI, "apiserver-etcd-client.crt", &O::EtcdAPIClientCert, "kube-apiserver-etcd-client"),
    Cert(kPKI, "cilium/hubble-base.crt", &O::CiliumHubbleBaseCert, "cilium-hubble-base"),
    Cert(kPKI, "cilium/hubble-relay.crt", &O::CiliumHubbleRelayCert, "cilium-hubble-relay"),
    ServerCertAndKey("mtls-server-masters.crt", &O::MtlsServerMastersCert, "mtls-server-masters",
                     When::kMtlsPresent),
    Cert(kMTLS, "mtls-client-masters.crt", &O::MtlsClientMastersCert, "mtls-client-masters",
         When::kMtlsPresent),
};

// The masters' server key is not here: it is installed with its certificate.
constexpr std::array kKeys = {
    Key(kPKI, "apiserver.key", &O::APIServerKey),
    Key(kPKI, "controller-manager.key", &O::ControllerManagerKey),
    Key(kPKI, "scheduler.key", &O::SchedulerKey),
    Key(kPKI, "proxy.key", &O::ProxyKey),
    Key(kPKI, "admin.key", &O::AdminKey),
    Key(kPKI, "apiserver-kubelet-client.key", &O::KubeletClientKey),
    Key(kPKI, "front-proxy-client.key", &O::FrontProxyClientKey),
    Key(kPKI, "etcd/server.key", &O::EtcdServerKey),
    Key(kPKI, "etcd/peer.key", &O::EtcdPeerKey),
    Key(kPKI, "etcd/healthcheck-client.key", &O::EtcdHealthcheckKey),
    Key(kPKI, "apiserver-etcd-client.key", &O::EtcdAPIClientKey),
    Key(kPKI, "cilium/hubble-base.key", &O::CiliumHubbleBaseKey),
    Key(kPKI, "cilium/hubble-relay.key", &O::CiliumHubbleRelayKey),
    Key(kMTLS, "mtls-client-masters.key", &O::MtlsClientMastersKey, When::kMtlsPresent),
};

// "/etc/kubernetes/pki/<fileName>", by plain concatenation; `fileName` may
// name a subdirectory, as in "etcd/ca.crt".
std::string fileNameInPKIDir(std::string_view fileName) {
  std::string path;
  path.reserve(kKubernetesDir.size() + kPKIDir.size() + fileName.size() + 2);
  path.append(kKubernetesDir).append("/").append(kPKIDir).append("/").append(fileName);
  return path;
}

std::string pathOf(const TreeFile& file) {
  return file.dir == Dir::kPKI ? fileNameInPKIDir(file.name)
                               : lib::file::PathToFileInMTLSDir(file.name);
}

// Ensures the five directories of the tree, in order, with mode exactly
// DirsPerm. Returns the first failure unchanged.
errors::Status ensureDirs() {
  const std::array<std::string, 5> dirs = {
      std::string(kKubernetesDir),
      fmt::format("{}/{}", kKubernetesDir, kPKIDir),
      fmt::format("{}/{}", kKubernetesDir, "pki/etcd"),
      fmt::format("{}/{}", kKubernetesDir, "pki/cilium"),
      lib::file::PathToFileInMTLSDir(""),
  };
  for (const std::string& dir : dirs) {
    if (auto ensured = lib::file::CheckOrCreateDir(dir, lib::file::DirsPerm); !ensured) {
      return ensured;
    }
  }
  return {};
}

// The mTLS cluster CA, then the API hosts CA when delivered, each followed by
// a line feed only as a separator.
std::string mtlsCABundle(const WritePKITreeOpts& opts) {
  std::string bundle;
  bundle.reserve(opts.MtlsClusterCACert.size() + opts.MtlsAPIHostsCACert.size() + 1);
  bundle.append(opts.MtlsClusterCACert);
  if (!opts.MtlsAPIHostsCACert.empty()) bundle.append("\n").append(opts.MtlsAPIHostsCACert);
  return bundle;
}

// The checked files of one delivery, in write order, in the groups in which
// they are installed. Files are written only once every due item has been
// checked, all together, so that their durable writes share the journal's
// commits; what the Parts of the tree writer promise in order (the files
// before the first failure written, none after it) still holds.
class Installation {
 public:
  // Adds the files of `group`, installed together or not at all.
  void Add(std::vector<lib::file::FileWrite> group) { groups_.push_back(std::move(group)); }

  // Keeps `contents` (a derived file) for as long as the installation lives.
  std::string_view Keep(std::string contents) { return kept_.emplace_back(std::move(contents)); }

  // Writes every group in order. Returns the first failure in write order:
  // the groups before the failing one are installed, the others are not.
  errors::Status Write() const {
    lib::file::WriteBatch batch;
    errors::Status added;
    for (const auto& group : groups_) {
      added = batch.Add(group);
      if (!added) break;
    }
    if (auto committed = batch.Commit(); !committed) return committed;
    return added;
  }

 private:
  std::vector<std::vector<lib::file::FileWrite>> groups_;
  std::deque<std::string> kept_;
};

lib::file::FileWrite certFile(std::string path, std::string_view contents) {
  std::string context = fmt::format("error writing {} certificate", path);
  return {std::move(path), contents, lib::file::CertsPerm, std::move(context)};
}

lib::file::FileWrite keyFile(std::string path, std::string_view contents,
                             std::string_view what = "key") {
  std::string context = fmt::format("error writing {} {}", path, what);
  return {std::move(path), contents, lib::file::KeysPerm, std::move(context)};
}

// Whether the server will find a CA bundle it can load beside the masters'
// server pair: the one this delivery installs, or else the one on disk.
errors::Status checkCABundleForServer(const WritePKITreeOpts& opts) {
  const std::string path = lib::file::PathToFileInMTLSDir(kMtlsCABundle);
  errors::Result<std::string> bundle = opts.MtlsClusterCACert.empty()
                                           ? lib::file::ReadFile(path)
                                           : errors::Result<std::string>(mtlsCABundle(opts));
  if (!bundle) return std::unexpected(bundle.error());
  if (auto usable = lib::grpcutil::CheckClientCABundle(*bundle); !usable) {
    return std::unexpected(errors::Wrapf(usable.error(), "CA bundle {}", path));
  }
  return {};
}

// Checks the masters' server certificate and its key together, as the server
// loads them at start-up, and the CA bundle the server needs beside them;
// only then are both added, as one group, so that no later failure can leave
// a certificate without its key. Fails with the certificate check's errors,
// "error checking key <key>: <cause>" or "unable to install <cert> and <key>:
// <cause>".
errors::Status ensureServerCertAndKey(const WritePKITreeOpts& opts, const TreeFile& file,
                                      Installation& installation) {
  std::string cert_path = pathOf(file);
  std::string key_path = lib::file::PathToFileInMTLSDir(kMtlsServerMastersKey);
  const std::string_view cert = opts.*file.source;
  const std::string_view key = opts.MtlsServerMastersKey;
  if (auto checked = pki::CheckCert(
          {.FileName = cert_path, .Contents = cert, .ExpectedCN = std::string(file.commonName)});
      !checked) {
    return checked;
  }
  if (auto parsed = pki::DecodePrivateKeyPEM(key); !parsed) {
    return std::unexpected(errors::Wrapf(parsed.error(), "error checking key {}", key_path));
  }
  const auto unusable = [&](errors::Error cause) {
    return errors::Wrapf(std::move(cause), "unable to install {} and {}", cert_path, key_path);
  };
  if (auto loads = lib::grpcutil::CheckServerKeyPair(cert, key); !loads) {
    return std::unexpected(unusable(loads.error()));
  }
  if (auto bundle = checkCABundleForServer(opts); !bundle) {
    return std::unexpected(unusable(bundle.error()));
  }
  installation.Add({certFile(std::move(cert_path), cert), keyFile(std::move(key_path), key)});
  return {};
}

// Checks one due file of the tree and adds it to `installation`.
errors::Status ensureFile(const WritePKITreeOpts& opts, const TreeFile& file,
                          std::string_view contents, Installation& installation) {
  switch (file.kind) {
    case Kind::kCert: {
      std::string path = pathOf(file);
      if (auto checked = pki::CheckCert(
              {.FileName = path, .Contents = contents, .ExpectedCN = std::string(file.commonName)});
          !checked) {
        return checked;
      }
      installation.Add({certFile(std::move(path), contents)});
      return {};
    }
    case Kind::kKey:
      if (auto checked = pki::CheckKey(contents); !checked) return checked;
      installation.Add({keyFile(pathOf(file), contents)});
      return {};
    case Kind::kServerCertAndKey:
      return ensureServerCertAndKey(opts, file, installation);
  }
  return {};
}

// Whether a delivery of `opts` writes `file`.
bool isDue(const WritePKITreeOpts& opts, const TreeFile& file) {
  switch (file.when) {
    case When::kAlways:
      return true;
    case When::kMtlsPresent:
      return HasMtlsFields(opts);
    case When::kDelivered:
      return !(opts.*file.source).empty();
  }
  return false;
}

// Checks the due files of `files` in order and adds them to `installation`.
// The due set is fixed before the first check; the first failure is returned
// unchanged.
errors::Status ensureFiles(const WritePKITreeOpts& opts, std::span<const TreeFile> files,
                           Installation& installation) {
  for (const TreeFile& file : files) {
    if (!isDue(opts, file)) continue;
    if (auto checked = ensureFile(opts, file, opts.*file.source, installation); !checked) {
      return checked;
    }
  }
  return {};
}

errors::Status ensureCACerts(const WritePKITreeOpts& opts, Installation& installation) {
  return ensureFiles(opts, kCACerts, installation);
}

errors::Status ensureCAKeys(const WritePKITreeOpts& opts, Installation& installation) {
  return ensureFiles(opts, kCAKeys, installation);
}

errors::Status ensureServiceAccountKeypair(const WritePKITreeOpts& opts,
                                           Installation& installation) {
  auto public_pem = pki::CheckKeypair(opts.ServiceAccountPrivateKey);
  if (!public_pem) return std::unexpected(public_pem.error());
  installation.Add(
      {keyFile(fileNameInPKIDir("sa.key"), opts.ServiceAccountPrivateKey, "private key")});
  installation.Add(
      {keyFile(fileNameInPKIDir("sa.pub"), installation.Keep(*public_pem), "public key")});
  return {};
}

errors::Status ensureMtlsCA(const WritePKITreeOpts& opts, Installation& installation) {
  if (opts.MtlsClusterCACert.empty()) return {};
  if (auto checked = ensureFiles(opts, kMtlsCAs, installation); !checked) return checked;
  // The bundle's write errors are the file system's own, without context.
  installation.Add({{lib::file::PathToFileInMTLSDir(kMtlsCABundle),
                     installation.Keep(mtlsCABundle(opts)),
                     lib::file::CertsPerm,
                     {}}});
  return {};
}

errors::Status ensureCerts(const WritePKITreeOpts& opts, Installation& installation) {
  return ensureFiles(opts, kCerts, installation);
}

errors::Status ensureKeys(const WritePKITreeOpts& opts, Installation& installation) {
  return ensureFiles(opts, kKeys, installation);
}

// Checks the stages in order up to the first failure, adding what passed.
errors::Status checkStages(const WritePKITreeOpts& opts, Installation& installation) {
  if (opts.NewPKITree) {
    for (auto* stage : {ensureCACerts, ensureCAKeys, ensureServiceAccountKeypair}) {
      if (auto checked = stage(opts, installation); !checked) return checked;
    }
  }
  for (auto* stage : {ensureMtlsCA, ensureCerts, ensureKeys}) {
    if (auto checked = stage(opts, installation); !checked) return checked;
  }
  return {};
}

errors::Status writeStages(const WritePKITreeOpts& opts, WriteFailure& failure) {
  failure = WriteFailure::kWrite;
  if (auto ensured = ensureDirs(); !ensured) return ensured;
  Installation installation;
  const errors::Status checked = checkStages(opts, installation);
  // A write failure comes before a failed check in write order.
  if (auto written = installation.Write(); !written) return written;
  failure = checked ? WriteFailure::kNone : WriteFailure::kRefused;
  return checked;
}

// Appends the paths of the due files of `files` to `paths`; the masters'
// server key follows its certificate.
void appendDueFiles(const WritePKITreeOpts& opts, std::span<const TreeFile> files,
                    std::vector<std::string>& paths) {
  for (const TreeFile& file : files) {
    if (!isDue(opts, file)) continue;
    paths.push_back(pathOf(file));
    if (file.kind == Kind::kServerCertAndKey) {
      paths.push_back(lib::file::PathToFileInMTLSDir(kMtlsServerMastersKey));
    }
  }
}

}  // namespace

bool HasMtlsFields(const WritePKITreeOpts& opts) {
  for (Field field : kMtlsFields) {
    if (!(opts.*field).empty()) return true;
  }
  return false;
}

errors::Status WritePKITree(const WritePKITreeOpts& opts) {
  WriteFailure failure;
  return WritePKITree(opts, failure);
}

errors::Status WritePKITree(const WritePKITreeOpts& opts, WriteFailure& failure) {
  if (auto written = writeStages(opts, failure); !written) {
    return std::unexpected(
        errors::Wrapf(written.error(), "unable to write PKI tree on the filesystem"));
  }
  return {};
}

std::vector<std::string> DueFiles(const WritePKITreeOpts& opts) {
  std::vector<std::string> paths;
  if (opts.NewPKITree) {
    appendDueFiles(opts, kCACerts, paths);
    appendDueFiles(opts, kCAKeys, paths);
    paths.push_back(fileNameInPKIDir("sa.key"));
    paths.push_back(fileNameInPKIDir("sa.pub"));
  }
  if (!opts.MtlsClusterCACert.empty()) {
    appendDueFiles(opts, kMtlsCAs, paths);
    paths.push_back(lib::file::PathToFileInMTLSDir(kMtlsCABundle));
  }
  appendDueFiles(opts, kCerts, paths);
  appendDueFiles(opts, kKeys, paths);
  return paths;
}

}  // namespace kestrune::file
