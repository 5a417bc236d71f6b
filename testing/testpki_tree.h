// Test support: one complete, valid PKI tree as a delivery carries it.
//
// Every file of the layout (internal/pkg/file/layout.h) that a delivery
// carries is there: every CA and leaf certificate with its exact common name,
// every key a distinct PKCS #1 RSA key (2048 bits for the mTLS CAs and the
// masters' mTLS certificates, 1024 bits elsewhere) that belongs to its
// certificate, and every leaf signed by the CA the layout names: the cluster
// root CA signs the API server, controller manager, scheduler, proxy, admin
// and kubelet-client certificates; the front-proxy CA the front-proxy client;
// the etcd CA the etcd server, peer, health-check and API-client
// certificates; the Cilium CA the two Hubble certificates; the mTLS cluster CA
// the masters' mTLS server certificate (serverAuth, SAN localhost and
// 127.0.0.1) and client certificate (clientAuth). The mTLS API hosts CA is a
// CA of its own. Trees are made on first use and shared for the rest of the
// process; variants differ in every document (other keys, other serials).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "internal/pkg/file/pkitree.h"

namespace kestrune::testing {

// The PEM documents of one tree.
struct TestPKITree {
  // Every delivered file of the layout, by its path relative to
  // /etc/kubernetes/pki ("etcd/peer.crt", "sa.key").
  std::map<std::string, std::string, std::less<>> documents;

  // The document of `path`; ends the process when the tree has none.
  const std::string& Document(std::string_view path) const;
};

// How many different trees TestTree offers.
inline constexpr int kTestPKITreeVariants = 3;

// The complete tree number `variant` (0 to kTestPKITreeVariants - 1). The
// first call makes all variants (22 RSA keys, a second or two); later
// calls return the same trees. Safe to call from several threads; the first
// call briefly runs a second thread of its own, so call it from a test, not
// during static initialization.
const TestPKITree& TestTree(int variant = 0);

// What SignLeaf makes: a client certificate for `cn` with the tree's key at
// `key`, signed by the tree's CA certificate at `ca` with the key beside it
// (".crt" replaced by ".key"), valid from `not_before` to `not_after`
// (relative to now). Paths are those of the layout.
struct LeafOptions {
  std::string_view cn;
  std::string_view key;
  std::string_view ca;
  std::chrono::seconds not_before = -std::chrono::hours(1);
  std::chrono::seconds not_after = std::chrono::days(365);
};

// A certificate, PEM, as `opts` describes, made from the documents of `tree`.
std::string SignLeaf(const TestPKITree& tree, const LeafOptions& opts);

// A record referring to every document of `tree` (which must outlive it),
// with NewPKITree set to `newPKITree`.
file::WritePKITreeOpts ToWritePKITreeOpts(const TestPKITree& tree, bool newPKITree = true);

}  // namespace kestrune::testing
