// The PKI tree writer: installs one delivery of PKI material as the files of
// the fixed tree under /etc/kubernetes.
//
// A delivery is checked file by file in a fixed order, each file through the
// check-and-write operations of the PKI library, which hand it to one
// lib::file::WriteBatch once it has passed; the writer stops at the first
// failure, installs the files that passed before it, and undoes nothing.
// Files are replaced whole and crash-safely. The writer keeps no state
// between calls and does not order overlapping calls against each other.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/pkg/errors/errors.h"

namespace kestrune::file {

// One delivery: the flag of a newly generated tree and 42 PEM documents, each
// exactly as delivered; an empty document means the item was not delivered.
// The views refer to the caller's bytes, which must outlive the call.
struct WritePKITreeOpts {
  bool NewPKITree = false;
  std::string_view RootCACert;
  std::string_view RootCAKey;
  std::string_view APIServerCert;
  std::string_view APIServerKey;
  std::string_view ControllerManagerCert;
  std::string_view ControllerManagerKey;
  std::string_view SchedulerCert;
  std::string_view SchedulerKey;
  std::string_view ProxyCert;
  std::string_view ProxyKey;
  std::string_view AdminCert;
  std::string_view AdminKey;
  std::string_view KubeletClientCert;
  std::string_view KubeletClientKey;
  std::string_view FrontProxyCACert;
  std::string_view FrontProxyCAKey;
  std::string_view FrontProxyClientCert;
  std::string_view FrontProxyClientKey;
  std::string_view EtcdCACert;
  std::string_view EtcdCAKey;
  std::string_view EtcdPeerCert;
  std::string_view EtcdPeerKey;
  std::string_view EtcdServerCert;
  std::string_view EtcdServerKey;
  std::string_view EtcdHealthcheckCert;
  std::string_view EtcdHealthcheckKey;
  std::string_view EtcdAPIClientCert;
  std::string_view EtcdAPIClientKey;
  std::string_view CiliumCACert;
  std::string_view CiliumCAKey;
  std::string_view CiliumHubbleBaseCert;
  std::string_view CiliumHubbleBaseKey;
  std::string_view CiliumHubbleRelayCert;
  std::string_view CiliumHubbleRelayKey;
  std::string_view MtlsClusterCACert;
  std::string_view MtlsClusterCAKey;
  std::string_view MtlsServerMastersCert;
  std::string_view MtlsServerMastersKey;
  std::string_view MtlsClientMastersCert;
  std::string_view MtlsClientMastersKey;
  std::string_view MtlsAPIHostsCACert;
  std::string_view ServiceAccountPrivateKey;
};

// True when any of the seven mTLS fields (MtlsClusterCACert through
// MtlsAPIHostsCACert) is not empty.
bool HasMtlsFields(const WritePKITreeOpts& opts);

// Ensures the five directories of the tree with mode 0755, then checks, in
// order: for a new tree the four cluster CA certificates, their keys and the
// service-account key pair (sa.key, sa.pub); when MtlsClusterCACert is
// delivered the mTLS CAs and the mTLS CA bundle; the thirteen component
// certificates, then their keys, each list followed by the masters' mTLS
// certificates or keys when HasMtlsFields (the masters' server key is checked
// and installed with its certificate). The mTLS CAs and the masters' server
// pair are also checked as the daemon's TLS server will take them
// (pki/pkg/pki/servertls.h): a CA that cannot issue the certificates of its
// clients, or a pair that the server's TLS context refuses, is refused at its
// file ("error checking cert <path>: <reason>"). Every file that passed
// before the first failure is then written, each replaced atomically and all made
// durable together before the call returns; none after it is. Returns
// "unable to write PKI tree on the filesystem: <cause>" with the first failure
// in that order. Calls must not overlap (a batch removes the temporary files
// an earlier write left behind): the daemon's gRPC server makes them under its
// tree-writing lock. This form keeps no generation and reports no failure
// kind; the daemon uses the last form below.
errors::Status WritePKITree(const WritePKITreeOpts& opts);

// Which step of WritePKITree an error came from.
enum class WriteFailure {
  kNone,     // no error
  kRefused,  // a check refused a delivered item; the items before it were written
  kWrite,    // a directory or file could not be written
};

// As above, and reports in `failure` which step the returned error (if any)
// came from. The files written and the error are the same.
errors::Status WritePKITree(const WritePKITreeOpts& opts, WriteFailure& failure);

class GenerationStore;
struct GenerationOrigin;
struct KeptGeneration;

// As above, and when `generations` is not null and keeps any, makes the
// files the write replaces or creates a new generation of that store, by
// `origin` (its Result set from the checks), durable together with the write
// (generations.h), unless the write changes no byte of any file; `kept`
// says which. A generation that cannot be made changes nothing of the
// write: it goes ahead as without generations, and `kept` holds the reason.
// The caller holds the tree lock (TreeLock).
// `checked`, when given, is called once every due item has passed its checks
// and before any of them is installed (not at all when a check refuses one):
// from then on the write changes only the tree's due files and the store.
errors::Status WritePKITree(const WritePKITreeOpts& opts, WriteFailure& failure,
                            GenerationStore* generations, const GenerationOrigin& origin,
                            KeptGeneration& kept, const std::function<void()>& checked = {});

// Runs the checks WritePKITree runs on the items of `opts` that are not
// empty (NewPKITree set lets the CA items be checked), writing nothing.
// Returns the first failure, as WritePKITree would meet it, unwrapped.
errors::Status CheckPKITreeItems(const WritePKITreeOpts& opts);

// The paths of every file a delivery of `opts` is due to write, in write
// order, whether or not its items pass their checks.
std::vector<std::string> DueFiles(const WritePKITreeOpts& opts);

}  // namespace kestrune::file
