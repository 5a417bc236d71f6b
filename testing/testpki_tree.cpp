#include "testing/testpki_tree.h"

#include <cstdio>
#include <cstdlib>
#include <set>
#include <thread>
#include <vector>

#include "internal/pkg/file/layout.h"
#include "testing/testpki.h"

namespace kestrune::testing {
namespace {

using file::FileKind;
using file::LayoutFile;

// The files that hold a key of their own, in layout order: every certificate
// and sa.key. The private keys of the layout are those of the certificates.
std::vector<const LayoutFile*> KeyHolders() {
  std::vector<const LayoutFile*> holders;
  for (const LayoutFile& file : file::LayoutFiles()) {
    if (file.kind == FileKind::kCert || (file.kind == FileKind::kKeypair && file.source)) {
      holders.push_back(&file);
    }
  }
  return holders;
}

// Variant `variant` gives holder number h the pool's key number (h + variant)
// mod the number of holders, so that every variant holds other keys in every
// place.
size_t PoolIndex(size_t holder, size_t variant, size_t holders) {
  return (holder + variant) % holders;
}

// The pool keys that belong to an mTLS holder in some variant.
std::set<size_t> KeysUsedForTLS(const std::vector<const LayoutFile*>& holders) {
  std::set<size_t> used;
  for (size_t variant = 0; variant < kTestPKITreeVariants; ++variant) {
    for (size_t h = 0; h < holders.size(); ++h) {
      if (holders[h]->dir == file::TreeDir::kMTLS) {
        used.insert(PoolIndex(h, variant, holders.size()));
      }
    }
  }
  return used;
}

// One distinct fresh key per holder, made on two threads to halve the wait.
// Keys that TLS tests use (the mTLS holders' in any variant) have 2048 bits,
// the others 1024 bits, which the checks accept and which take a fraction of
// the time.
std::vector<std::string> MakeKeyPool(const std::vector<const LayoutFile*>& holders) {
  const std::set<size_t> tls = KeysUsedForTLS(holders);
  std::vector<std::string> pool(holders.size());
  auto fill = [&](size_t first) {
    for (size_t i = first; i < pool.size(); i += 2) {
      pool[i] = NewRsaKeyPem(tls.contains(i) ? 2048 : 1024);
    }
  };
  std::thread other(fill, 1);
  fill(0);
  other.join();
  return pool;
}

// The extended key usages of a leaf.
struct Usage {
  bool client = true;
  bool server = false;
};

// Server, both, or (not named) client.
Usage UsageOf(std::string_view path) {
  for (std::string_view server : {"apiserver.crt", "mtls/mtls-server-masters.crt"}) {
    if (path == server) return {.client = false, .server = true};
  }
  for (std::string_view both :
       {"etcd/peer.crt", "etcd/server.crt", "cilium/hubble-base.crt", "cilium/hubble-relay.crt"}) {
    if (path == both) return {.client = true, .server = true};
  }
  return {};
}

TestPKITree MakeTree(const std::vector<const LayoutFile*>& holders,
                     const std::vector<std::string>& pool, size_t variant) {
  TestPKITree tree;
  std::map<std::string_view, KeyPair> certs;
  for (size_t h = 0; h < holders.size(); ++h) {
    const LayoutFile& holder = *holders[h];
    const std::string& key = pool[PoolIndex(h, variant, holders.size())];
    if (holder.kind == FileKind::kKeypair) {
      tree.documents.emplace(holder.path, key);
      continue;
    }
    // The layout lists every CA before the leaves it signs.
    const Usage usage = UsageOf(holder.path);
    const KeyPair cert = holder.signedBy.empty()
                             ? NewCA(holder.commonName, key)
                             : NewLeaf(holder.commonName, certs.at(holder.signedBy), usage.client,
                                       usage.server, key);
    certs.emplace(holder.path, cert);
    tree.documents.emplace(holder.path, cert.cert_pem);
  }
  for (const LayoutFile& file : file::LayoutFiles()) {
    if (file.kind == FileKind::kKey) {
      tree.documents.emplace(file.path, certs.at(file.publicKeyIn).key_pem);
    }
  }
  return tree;
}

std::vector<TestPKITree> MakeTrees() {
  const std::vector<const LayoutFile*> holders = KeyHolders();
  const std::vector<std::string> pool = MakeKeyPool(holders);
  std::vector<TestPKITree> trees;
  for (size_t variant = 0; variant < kTestPKITreeVariants; ++variant) {
    trees.push_back(MakeTree(holders, pool, variant));
  }
  return trees;
}

}  // namespace

const std::string& TestPKITree::Document(std::string_view path) const {
  const auto found = documents.find(path);
  if (found == documents.end()) {
    std::fprintf(stderr, "testpki_tree: no document %.*s\n", static_cast<int>(path.size()),
                 path.data());
    std::abort();
  }
  return found->second;
}

const TestPKITree& TestTree(int variant) {
  static const std::vector<TestPKITree> trees = MakeTrees();
  if (variant < 0 || variant >= kTestPKITreeVariants) {
    std::fprintf(stderr, "testpki_tree: no variant %d\n", variant);
    std::abort();
  }
  return trees[static_cast<size_t>(variant)];
}

std::string SignLeaf(const TestPKITree& tree, const LeafOptions& opts) {
  const std::string caKey = std::string(opts.ca.substr(0, opts.ca.rfind(".crt"))) + ".key";
  const KeyPair issuer{tree.Document(opts.ca), tree.Document(caKey)};
  return NewCert({.cn = std::string(opts.cn),
                  .client_auth = true,
                  .not_before = opts.not_before,
                  .not_after = opts.not_after,
                  .key_pem = tree.Document(opts.key)},
                 &issuer)
      .cert_pem;
}

file::WritePKITreeOpts ToWritePKITreeOpts(const TestPKITree& tree, bool newPKITree) {
  file::WritePKITreeOpts opts;
  opts.NewPKITree = newPKITree;
  for (const LayoutFile& file : file::LayoutFiles()) {
    if (file.source != nullptr) opts.*file.source = tree.Document(file.path);
  }
  return opts;
}

}  // namespace kestrune::testing
