/*
 * Runs the PKI tree writer against real files under /etc/kubernetes and checks the bytes, modes,
 * error text and failure kind it leaves behind. Tables of expected files, kept in the writer's
 * order, serve both as the full picture of a successful delivery and, cut short, as the picture of
 * one that stopped part way. A test usually resets the tree, takes a generated delivery, changes
 * one or two of its fields, writes it and compares the disk with those tables. A later group
 * repeats the comparison against the layout table instead of the lists held here. Because the
 * tests share the same fixed paths, each one relies on the reset made before it and on no other
 * test using the tree meanwhile.
 */
#include "internal/pkg/file/pkitree.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "internal/pkg/file/generations.h"
#include "internal/pkg/file/layout.h"
#include "internal/pkg/file/transaction.h"
#include "pki/pkg/pki/pki.h"
#include "pki/pkg/pki/servertls.h"
#include "testing/files.h"
#include "testing/private_tree.h"
#include "testing/testpki.h"
#include "testing/testpki_tree.h"

namespace kestrune::file {
namespace {

namespace fs = std::filesystem;
using testing::ModeOf;
using testing::ReadFile;
using testing::ScopedUmask;
using testing::TestTree;
using testing::ToWritePKITreeOpts;
using ::testing::UnorderedElementsAreArray;
using O = WritePKITreeOpts;
using Field = std::string_view O::*;

// Put before the cause by every failed write, so expected messages are built as this prefix plus
// the bare cause.
constexpr std::string_view kFailed = "unable to write PKI tree on the filesystem: ";
// Carries no path, unlike the messages about the masters' server pair, so tests that expect it
// rely on the list of written files to show which certificate was refused.
constexpr std::string_view kBadCert = "error checking cert: unable to decode provided certificate";
constexpr std::string_view kBadKey = "error checking key: unable to decode provided private key";
// Starts the errors that concern the pair as a whole, such as a key of another certificate or a CA
// bundle that does not load. A fault in one document of the pair is reported as "error checking
// cert" or "error checking key" with that file's path instead.
constexpr std::string_view kServerPairRefused =
    "unable to install /etc/kubernetes/pki/mtls/mtls-server-masters.crt and "
    "/etc/kubernetes/pki/mtls/mtls-server-masters.key: ";

// ---- the expected tree ----

// A file of the tree, relative to /etc/kubernetes/pki, with its source field
// (none for sa.pub and the CA bundle) and mode.
struct Expected {
  std::string name;
  // A pointer to member rather than a value, so one table serves any delivery: opts.*file.source
  // reads the field from whichever record the test wrote. Null marks a file derived from other
  // items, whose contents need a check of their own.
  Field source;
  // Compared with the exact permission bits on disk, so neither the umask nor the mode of a
  // replaced file may show through.
  mode_t mode;
};

using Files = std::vector<Expected>;

// The order of entries in these lists matters: failure cases take prefixes of them to say which
// files were installed before the stop. A file moved in the writer's order has to move here too.
const Files kCACerts = {
    {"ca.crt", &O::RootCACert, 0644},
    {"front-proxy-ca.crt", &O::FrontProxyCACert, 0644},
    {"etcd/ca.crt", &O::EtcdCACert, 0644},
    {"cilium/ca.crt", &O::CiliumCACert, 0644},
};
const Files kCAKeys = {
    {"ca.key", &O::RootCAKey, 0600},
    {"front-proxy-ca.key", &O::FrontProxyCAKey, 0600},
    {"etcd/ca.key", &O::EtcdCAKey, 0600},
    {"cilium/ca.key", &O::CiliumCAKey, 0600},
};
// Both files come from the one delivered private key. The public half has no field in the
// delivery, and it is expected with mode 0600 like the key, not 0644.
const Files kServiceAccount = {
    {"sa.key", &O::ServiceAccountPrivateKey, 0600},
    {"sa.pub", nullptr, 0600},
};
// The bundle stands last because it is made from the two CA certificates above it, so a refusal of
// either certificate or of the cluster CA's key leaves it unwritten.
const Files kMtlsCAs = {
    {"mtls/mtls-cluster-ca.crt", &O::MtlsClusterCACert, 0644},
    {"mtls/mtls-cluster-ca.key", &O::MtlsClusterCAKey, 0600},
    {"mtls/mtls-api-hosts-ca.crt", &O::MtlsAPIHostsCACert, 0644},
    {"mtls/mtls-ca-bundle.crt", nullptr, 0644},
};
// Thirteen component certificates, in write order. The position of an entry is what the failure
// cases count: etcd/server.crt is the eighth and etcd/peer.crt the ninth, so an empty peer
// certificate leaves exactly eight files.
const Files kCerts = {
    {"apiserver.crt", &O::APIServerCert, 0644},
    {"controller-manager.crt", &O::ControllerManagerCert, 0644},
    {"scheduler.crt", &O::SchedulerCert, 0644},
    {"proxy.crt", &O::ProxyCert, 0644},
    {"admin.crt", &O::AdminCert, 0644},
    {"apiserver-kubelet-client.crt", &O::KubeletClientCert, 0644},
    {"front-proxy-client.crt", &O::FrontProxyClientCert, 0644},
    {"etcd/server.crt", &O::EtcdServerCert, 0644},
    {"etcd/peer.crt", &O::EtcdPeerCert, 0644},
    {"etcd/healthcheck-client.crt", &O::EtcdHealthcheckCert, 0644},
    {"apiserver-etcd-client.crt", &O::EtcdAPIClientCert, 0644},
    {"cilium/hubble-base.crt", &O::CiliumHubbleBaseCert, 0644},
    {"cilium/hubble-relay.crt", &O::CiliumHubbleRelayCert, 0644},
};
// Not the write order when taken together with kMtlsKeys: the server key is installed between
// these two certificates. Tests that compare order build their own list, and the others compare
// without order.
const Files kMtlsCerts = {
    {"mtls/mtls-server-masters.crt", &O::MtlsServerMastersCert, 0644},
    {"mtls/mtls-client-masters.crt", &O::MtlsClientMastersCert, 0644},
};
// Follows kCerts entry by entry, but all thirteen certificates are written before the first of
// these keys. A bad scheduler key therefore leaves every component certificate and two keys.
const Files kKeys = {
    {"apiserver.key", &O::APIServerKey, 0600},
    {"controller-manager.key", &O::ControllerManagerKey, 0600},
    {"scheduler.key", &O::SchedulerKey, 0600},
    {"proxy.key", &O::ProxyKey, 0600},
    {"admin.key", &O::AdminKey, 0600},
    {"apiserver-kubelet-client.key", &O::KubeletClientKey, 0600},
    {"front-proxy-client.key", &O::FrontProxyClientKey, 0600},
    {"etcd/server.key", &O::EtcdServerKey, 0600},
    {"etcd/peer.key", &O::EtcdPeerKey, 0600},
    {"etcd/healthcheck-client.key", &O::EtcdHealthcheckKey, 0600},
    {"apiserver-etcd-client.key", &O::EtcdAPIClientKey, 0600},
    {"cilium/hubble-base.key", &O::CiliumHubbleBaseKey, 0600},
    {"cilium/hubble-relay.key", &O::CiliumHubbleRelayKey, 0600},
};
const Files kMtlsKeys = {
    {"mtls/mtls-server-masters.key", &O::MtlsServerMastersKey, 0600},
    {"mtls/mtls-client-masters.key", &O::MtlsClientMastersKey, 0600},
};

// Parents stand before their children. The writer sets all five to 0755 before it looks at any
// item, so these modes are expected even when the first item is refused.
const std::vector<std::string> kDirs = {"/etc/kubernetes", "/etc/kubernetes/pki",
                                        "/etc/kubernetes/pki/etcd", "/etc/kubernetes/pki/cilium",
                                        "/etc/kubernetes/pki/mtls"};

// Keeps the order of the parts and of the files within each, which the exact comparison in the
// DueFiles test depends on.
Files Concat(std::initializer_list<Files> parts) {
  Files all;
  for (const Files& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// The count must lie between 0 and the size of the list, as it is added to the begin iterator
// unchecked. First(3, kCerts) is apiserver.crt, controller-manager.crt and scheduler.crt.
Files First(std::ptrdiff_t count, const Files& files) {
  return Files(files.begin(), files.begin() + count);
}

std::vector<std::string> Names(const Files& files) {
  std::vector<std::string> names;
  for (const Expected& file : files) names.push_back(file.name);
  return names;
}

// ---- file-system helpers ----

std::string PKIPath(std::string_view name) { return fmt::format("/etc/kubernetes/pki/{}", name); }

// Prepares state that the writer then meets on disk. The parent directory must exist already, as
// ofstream does not create it, and the mode of a new file follows the umask.
void Put(const std::string& path, std::string_view contents) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
}

// Every regular file under /etc/kubernetes/pki, relative to it.
std::vector<std::string> FilesInTree() {
  std::vector<std::string> names;
  // Iterating over a missing directory would throw. The test also makes a plain file of this path,
  // and that too has to count as a tree without files.
  if (!fs::is_directory("/etc/kubernetes/pki")) return names;
  for (const auto& entry : fs::recursive_directory_iterator("/etc/kubernetes/pki")) {
    // Any regular file counts, whatever its name, so a temporary file left behind by a write would
    // show up as an extra entry and fail the comparisons.
    if (entry.is_regular_file()) {
      names.push_back(fs::relative(entry.path(), "/etc/kubernetes/pki").string());
    }
  }
  return names;
}

// Every regular file under /etc/kubernetes/pki with its contents.
std::map<std::string, std::string> Snapshot() {
  std::map<std::string, std::string> contents;
  // ReadFile returns an optional, dereferenced here because the name has just been listed. A map
  // makes two snapshots comparable with ==, and at() lets a test look up one file's former
  // contents.
  for (const std::string& name : FilesInTree()) contents[name] = *ReadFile(PKIPath(name));
  return contents;
}

// Works out the expected sa.pub from the delivered private key, by decoding the PEM and encoding
// its public half, since the delivery holds no public key to compare with.
std::string PublicKeyOf(std::string_view privateKey) {
  auto key = pki::DecodePrivateKeyPEM(privateKey);
  EXPECT_TRUE(key);
  return pki::EncodePublicKeyPEM(key->get()).value();
}

// Turns a status into text so that a single EXPECT_EQ covers both outcomes: an unexpected failure
// prints its message instead of just false.
std::string ErrorOf(const errors::Status& status) {
  return status ? "<success>" : status.error().message();
}

// Gives each test a tree without files. Several tests rely on the state right after the reset, in
// which /etc/kubernetes exists but its pki directory does not. Tests that loop over cases must
// call the reset themselves, because SetUp runs once per test and not once per case.
class PKITreeTest : public ::testing::Test {
 protected:
  void SetUp() override { kestrune::testing::ResetKubernetesTree(); }
};

// ---- a complete delivery ----

TEST_F(PKITreeTest, FullNewTreeWithMtlsWritesEveryFileWithItsBytesAndMode) {
  const O opts = ToWritePKITreeOpts(TestTree());
  ASSERT_EQ(ErrorOf(WritePKITree(opts)), "<success>");

  const Files all =
      Concat({kCACerts, kCAKeys, kServiceAccount, kMtlsCAs, kCerts, kMtlsCerts, kKeys, kMtlsKeys});
  // Compared without order, but exactly: a missing file and an extra one both fail. The 44
  // expected files are the 42 delivered documents plus sa.pub and the CA bundle.
  EXPECT_THAT(FilesInTree(), UnorderedElementsAreArray(Names(all)));
  for (const Expected& file : all) {
    EXPECT_EQ(ModeOf(PKIPath(file.name)), file.mode) << file.name;
    if (file.source != nullptr) {
      EXPECT_EQ(ReadFile(PKIPath(file.name)), opts.*file.source) << file.name;
    }
  }
  EXPECT_EQ(ReadFile(PKIPath("sa.pub")), PublicKeyOf(opts.ServiceAccountPrivateKey));
  // The writer always puts a line feed between the two certificates. As the cluster CA already
  // ends with one, the bundle has an empty line in the middle here.
  EXPECT_EQ(ReadFile(PKIPath("mtls/mtls-ca-bundle.crt")),
            fmt::format("{}\n{}", opts.MtlsClusterCACert, opts.MtlsAPIHostsCACert));
  for (const std::string& dir : kDirs) EXPECT_EQ(ModeOf(dir), 0755) << dir;

  // A second, different delivery replaces every file.
  const O next = ToWritePKITreeOpts(TestTree(1));
  // Writes over a complete tree, so every path is now a replacement and not a creation. Bytes left
  // from the first delivery would differ from the fields of the second.
  ASSERT_EQ(ErrorOf(WritePKITree(next)), "<success>");
  for (const Expected& file : all) {
    if (file.source != nullptr) {
      EXPECT_EQ(ReadFile(PKIPath(file.name)), next.*file.source) << file.name;
    }
  }
  EXPECT_EQ(ReadFile(PKIPath("sa.pub")), PublicKeyOf(next.ServiceAccountPrivateKey));
}

// Fields that are not due are neither checked nor written.
TEST_F(PKITreeTest, TreeThatIsNotNewLeavesCAFilesAndServiceAccountAlone) {
  ASSERT_EQ(ErrorOf(WritePKITree(ToWritePKITreeOpts(TestTree(0)))), "<success>");
  // Taken before the second delivery so that the CA files can be compared with tree 0, whose
  // contents differ from those of tree 1.
  const auto before = Snapshot();

  O next = ToWritePKITreeOpts(TestTree(1), /*newPKITree=*/false);
  ASSERT_EQ(ErrorOf(WritePKITree(next)), "<success>");
  for (const Expected& file : Concat({kCACerts, kCAKeys, kServiceAccount})) {
    EXPECT_EQ(ReadFile(PKIPath(file.name)), before.at(file.name)) << file.name;
  }
  // The mTLS CAs belong in this list although the tree is not new: they depend on
  // MtlsClusterCACert being delivered and not on NewPKITree.
  for (const Expected& file : Concat({kMtlsCAs, kCerts, kMtlsCerts, kKeys, kMtlsKeys})) {
    if (file.source != nullptr) {
      EXPECT_EQ(ReadFile(PKIPath(file.name)), next.*file.source) << file.name;
    }
  }

  // Not even read: invalid CA material passes.
  for (const Expected& file : Concat({kCACerts, kCAKeys, kServiceAccount})) {
    // Spoils each CA and service-account field in turn, skipping sa.pub, which has no field. If
    // the writer checked even one of them, the call below would be refused.
    if (file.source != nullptr) next.*file.source = "not a PEM document";
  }
  EXPECT_EQ(ErrorOf(WritePKITree(next)), "<success>");
}

// ---- failures: the error and exactly the files written before it ----

struct FailureCase {
  // Becomes the suffix of the generated test's name, so it must be unique among the cases and hold
  // only letters, digits and underscores.
  std::string name;
  bool newTree;
  // Changes the otherwise valid delivery. The record holds views, so whatever this assigns must
  // outlive the call, which is why made-up documents come from statics or literals.
  std::function<void(O&)> change;
  std::string error;  // after "unable to write PKI tree on the filesystem: "
  // The complete tree after the failure, not just the files of interest, which proves both that
  // earlier files were kept and that nothing later was written.
  Files written;
};

// Inherits the reset from PKITreeTest, so each case starts without files and the list of written
// files can be exact.
class PKITreeFailureTest : public PKITreeTest, public ::testing::WithParamInterface<FailureCase> {};

// Each case starts from a valid delivery, so the change it makes is the only reason for the stop.
// Every case of this table is a refusal by a check, hence the fixed kRefused below; failures to
// write have tests of their own.
TEST_P(PKITreeFailureTest, StopsAtTheFirstFailureKeepingEarlierFiles) {
  const FailureCase& c = GetParam();
  O opts = ToWritePKITreeOpts(TestTree(), c.newTree);
  c.change(opts);
  WriteFailure failure = WriteFailure::kNone;
  EXPECT_EQ(ErrorOf(WritePKITree(opts, failure)), fmt::format("{}{}", kFailed, c.error));
  EXPECT_EQ(failure, WriteFailure::kRefused);
  EXPECT_THAT(FilesInTree(), UnorderedElementsAreArray(Names(c.written)));
  for (const std::string& dir : kDirs) EXPECT_EQ(ModeOf(dir), 0755) << dir;
}

// mTLS material that the daemon's TLS server would refuse, made for the
// test tree: its masters' server certificate with a 1024-bit key, and signed
// with SHA-1, both by the tree's cluster CA; a 1024-bit cluster CA; an API
// hosts CA for server authentication only.
struct RefusedByTheServer {
  // Must stay the first member: members are initialised in order of declaration, and the two
  // server certificates below are signed with it.
  kestrune::testing::KeyPair clusterCA{TestTree().Document("mtls/mtls-cluster-ca.crt"),
                                       TestTree().Document("mtls/mtls-cluster-ca.key")};
  kestrune::testing::KeyPair weakServer = kestrune::testing::NewLeaf(
      "mtls-server-masters", clusterCA, false, true, kestrune::testing::NewRsaKeyPem(1024));
  // Made for the tree's own server key, so a test can replace the certificate alone and still have
  // a matching pair. The signature digest is then the only thing left to refuse.
  kestrune::testing::KeyPair sha1Server =
      kestrune::testing::NewCert({.cn = "mtls-server-masters",
                                  .server_auth = true,
                                  .key_pem = TestTree().Document("mtls/mtls-server-masters.key"),
                                  .digest = "SHA1"},
                                 &clusterCA);
  // Bears the common name the writer wants for this file, so the name check passes and the refusal
  // comes from the key size.
  kestrune::testing::KeyPair weakClusterCA =
      kestrune::testing::NewCA("mtls-cluster-ca", kestrune::testing::NewRsaKeyPem(1024));
  // Named as the API hosts CA for the same reason. Its extended key usage is limited to server
  // authentication, so it cannot issue client certificates.
  kestrune::testing::KeyPair serverOnlyAPIHostsCA =
      kestrune::testing::NewCert({.cn = "mtls-api-hosts-ca", .is_ca = true, .server_auth = true});
};

// Made at the first use, so the keys are generated only when a case that needs them runs and not
// while the cases are registered. It is never destroyed, and views into its PEM strings stay valid
// for the rest of the process.
const RefusedByTheServer& refusedByTheServer() {
  static const RefusedByTheServer* const made = new RefusedByTheServer;
  return *made;
}

constexpr std::string_view kKeyTooSmall =
    "key too small for the server's security level (1024 bits, at least 2048)";

// Clears the seven fields that HasMtlsFields looks at, so no mTLS file is due afterwards. A new
// mTLS field has to be added here as well, or the tests that expect only component files would
// meet it.
void ClearMtls(O& opts) {
  opts.MtlsClusterCACert = opts.MtlsClusterCAKey = opts.MtlsServerMastersCert =
      opts.MtlsServerMastersKey = opts.MtlsClientMastersCert = opts.MtlsClientMastersKey =
          opts.MtlsAPIHostsCACert = {};
}

// The cases follow the writer's order in their lists of written files: for a new tree CA
// certificates, CA keys and service account come first, then the mTLS CAs, the certificates and
// the keys. The lambdas run only inside their tests, while the error strings and file lists are
// built when the cases are registered. A case that does not clear the mTLS fields must count the
// mTLS CA files among those written.
INSTANTIATE_TEST_SUITE_P(
    Cases, PKITreeFailureTest,
    ::testing::Values(
        FailureCase{"EmptyRecordFailsAtTheFirstComponentCertificate",
                    false,
                    [](O& opts) { opts = O{}; },
                    std::string(kBadCert),
                    {}},
        FailureCase{"EmptyRootCAFailsBeforeAnyFile",
                    true,
                    [](O& opts) { opts.RootCACert = {}; },
                    std::string(kBadCert),
                    {}},
        FailureCase{"FrontProxyCAWithTheRootCAName", true,
                    [](O& opts) { opts.FrontProxyCACert = opts.RootCACert; },
                    "got invalid CN for /etc/kubernetes/pki/front-proxy-ca.crt: wanted "
                    "front-proxy-ca but got kubernetes",
                    First(1, kCACerts)},
        FailureCase{"EmptyServiceAccountKeyAfterTheCAs", true,
                    [](O& opts) { opts.ServiceAccountPrivateKey = {}; },
                    "error checking private key of a keypair: unable to decode provided private "
                    "key",
                    Concat({kCACerts, kCAKeys})},
        FailureCase{"MissingMtlsClusterCAKeyWritesNoBundle", false,
                    [](O& opts) { opts.MtlsClusterCAKey = {}; }, std::string(kBadKey),
                    First(1, kMtlsCAs)},
        FailureCase{"WrongAPIHostsCAName", false,
                    [](O& opts) { opts.MtlsAPIHostsCACert = opts.RootCACert; },
                    "got invalid CN for /etc/kubernetes/pki/mtls/mtls-api-hosts-ca.crt: wanted "
                    "mtls-api-hosts-ca but got kubernetes",
                    First(2, kMtlsCAs)},
        FailureCase{"SchedulerCertificateInTheProxyField", false,
                    [](O& opts) {
                      // Without mTLS items the component certificates are the first files written,
                      // which keeps the expected list a plain prefix of kCerts. The proxy is the
                      // fourth, so three files remain.
                      ClearMtls(opts);
                      opts.ProxyCert = opts.SchedulerCert;
                    },
                    "got invalid CN for /etc/kubernetes/pki/proxy.crt: wanted system:kube-proxy "
                    "but got system:kube-scheduler",
                    First(3, kCerts)},
        FailureCase{"EtcdServerComesBeforeEtcdPeer", false,
                    [](O& opts) {
                      // The eighth certificate is the etcd server's and the ninth the peer's. Were
                      // the two written the other way round, an empty peer certificate would leave
                      // seven files instead of eight.
                      ClearMtls(opts);
                      opts.EtcdPeerCert = {};
                    },
                    std::string(kBadCert), First(8, kCerts)},
        FailureCase{"OnlyAPIHostsCARequiresTheMastersCertificates", false,
                    [](O& opts) {
                      // Saved first, because ClearMtls empties this field too. On its own it makes
                      // HasMtlsFields true, so the masters' certificates become due, yet without
                      // the cluster CA no mTLS CA file is written, not even this one.
                      const std::string_view apiHosts = opts.MtlsAPIHostsCACert;
                      ClearMtls(opts);
                      opts.MtlsAPIHostsCACert = apiHosts;
                    },
                    std::string(kBadCert), kCerts},
        FailureCase{"PKCS8SchedulerKey", false,
                    [](O& opts) {
                      ClearMtls(opts);
                      // Static because the record keeps only a view of it, and the write happens
                      // after this lambda has returned.
                      static const std::string pkcs8 =
                          kestrune::testing::ToPkcs8Pem(opts.SchedulerKey);
                      opts.SchedulerKey = pkcs8;
                    },
                    "error checking key: unable to parse provided private key after decoding",
                    Concat({kCerts, First(2, kKeys)})},
        FailureCase{"MastersServerKeyMissing", false,
                    [](O& opts) { opts.MtlsServerMastersKey = {}; },
                    "error checking key /etc/kubernetes/pki/mtls/mtls-server-masters.key: unable "
                    "to decode provided private key",
                    Concat({kMtlsCAs, kCerts})},
        FailureCase{"MastersServerKeyOfAnotherCertificate", false,
                    [](O& opts) { opts.MtlsServerMastersKey = opts.MtlsClientMastersKey; },
                    std::string(kServerPairRefused) + "tls: private key does not match public key",
                    Concat({kMtlsCAs, kCerts})},
        FailureCase{"MastersServerPairWithoutAnyCABundle", false,
                    [](O& opts) { opts.MtlsClusterCACert = {}; },
                    std::string(kServerPairRefused) +
                        "open /etc/kubernetes/pki/mtls/mtls-ca-bundle.crt: no such file or "
                        "directory",
                    kCerts},
        FailureCase{"MastersServerKeyOf1024Bits", false,
                    [](O& opts) {
                      // Certificate and key are replaced together so that they still match. With
                      // the tree's key left in place, a mismatch would be a second reason for
                      // refusal and the case would not isolate the key size.
                      opts.MtlsServerMastersCert = refusedByTheServer().weakServer.cert_pem;
                      opts.MtlsServerMastersKey = refusedByTheServer().weakServer.key_pem;
                    },
                    fmt::format("error checking cert "
                                "/etc/kubernetes/pki/mtls/mtls-server-masters.crt: {}",
                                kKeyTooSmall),
                    Concat({kMtlsCAs, kCerts})},
        FailureCase{
            "MastersServerCertificateSignedWithSHA1", false,
            [](O& opts) { opts.MtlsServerMastersCert = refusedByTheServer().sha1Server.cert_pem; },
            "error checking cert /etc/kubernetes/pki/mtls/mtls-server-masters.crt: "
            "signature algorithm too weak for the server's security level "
            "(sha1WithRSAEncryption)",
            Concat({kMtlsCAs, kCerts})},
        FailureCase{"MtlsClusterCAOf1024Bits",
                    false,
                    [](O& opts) {
                      // The key is replaced too, to keep the CA's pair matched, although the
                      // refusal already comes at the certificate. As that is the first file due
                      // here, nothing is written.
                      opts.MtlsClusterCACert = refusedByTheServer().weakClusterCA.cert_pem;
                      opts.MtlsClusterCAKey = refusedByTheServer().weakClusterCA.key_pem;
                    },
                    fmt::format("error checking cert "
                                "/etc/kubernetes/pki/mtls/mtls-cluster-ca.crt: {}",
                                kKeyTooSmall),
                    {}},
        FailureCase{"MtlsAPIHostsCAForServersOnly", false,
                    [](O& opts) {
                      // The cluster CA and its key have passed by now, so those two files are
                      // written, but the bundle that would hold both CAs is not.
                      opts.MtlsAPIHostsCACert = refusedByTheServer().serverOnlyAPIHostsCA.cert_pem;
                    },
                    "error checking cert /etc/kubernetes/pki/mtls/mtls-api-hosts-ca.crt: not "
                    "usable as an issuer of client certificates: its extended key usage does not "
                    "include client authentication",
                    First(2, kMtlsCAs)},
        // Each certificate of the bundle is refused at the document it comes
        // from, whether or not the first ends with a line feed.
        FailureCase{"MtlsAPIHostsCAForServersOnlyAfterAnUnterminatedClusterCA", false,
                    [](O& opts) {
                      // Drops the final line feed. If the two documents were joined without a
                      // separator, the END line of one would run into the BEGIN line of the other,
                      // and the refusal might be blamed on the wrong file.
                      static const std::string unterminated(
                          opts.MtlsClusterCACert.substr(0, opts.MtlsClusterCACert.size() - 1));
                      opts.MtlsClusterCACert = unterminated;
                      opts.MtlsAPIHostsCACert = refusedByTheServer().serverOnlyAPIHostsCA.cert_pem;
                    },
                    "error checking cert /etc/kubernetes/pki/mtls/mtls-api-hosts-ca.crt: not "
                    "usable as an issuer of client certificates: its extended key usage does not "
                    "include client authentication",
                    First(2, kMtlsCAs)},
        FailureCase{"MtlsClusterCAWithA1024BitSecondCertificate", false,
                    [](O& opts) {
                      // The first certificate is the valid one with the right name, so the refusal
                      // shows that the whole document is examined and not just its start. As there
                      // are two certificates, the message also names the subject of the refused
                      // one.
                      static const std::string two = std::string(opts.MtlsClusterCACert) +
                                                     refusedByTheServer().weakClusterCA.cert_pem;
                      opts.MtlsClusterCACert = two;
                    },
                    fmt::format("error checking cert "
                                "/etc/kubernetes/pki/mtls/mtls-cluster-ca.crt: CA "
                                "\"CN=mtls-cluster-ca\": {}",
                                kKeyTooSmall),
                    {}},
        FailureCase{"MissingMtlsClientMastersKeyIsTheLastFile", true,
                    [](O& opts) { opts.MtlsClientMastersKey = {}; }, std::string(kBadKey),
                    Concat({kCACerts, kCAKeys, kServiceAccount, kMtlsCAs, kCerts, kMtlsCerts, kKeys,
                            First(1, kMtlsKeys)})}),
    [](const auto& param) { return param.param.name; });

// ---- the mTLS CA bundle ----

TEST_F(PKITreeTest, BundleIsTheClusterCAAndTheAPIHostsCASeparatedByOneLineFeed) {
  const O full = ToWritePKITreeOpts(TestTree(), false);
  const std::string_view clusterCA = full.MtlsClusterCACert;
  const std::string_view apiHostsCA = full.MtlsAPIHostsCACert;
  // The cases below depend on this: cutting the last character must remove a line feed and not a
  // part of the END line.
  ASSERT_TRUE(clusterCA.ends_with('\n'));
  const std::string_view unterminated = clusterCA.substr(0, clusterCA.size() - 1);
  struct Case {
    std::string_view clusterCA, apiHostsCA;
    std::string bundle;
  };
  // The three cases are a cluster CA alone, which is copied as it is with no line feed added; a
  // terminated one, which gives an empty line between the two; and an unterminated one, where the
  // added line feed just ends the first document.
  for (const Case& c : {
           Case{clusterCA, {}, std::string(clusterCA)},
           Case{clusterCA, apiHostsCA, fmt::format("{}\n{}", clusterCA, apiHostsCA)},
           Case{unterminated, apiHostsCA, fmt::format("{}\n{}", unterminated, apiHostsCA)},
       }) {
    kestrune::testing::ResetKubernetesTree();
    fs::create_directories("/etc/kubernetes/pki/mtls");
    // Stands for an API hosts CA from an earlier delivery. When the delivery has none, this file
    // must keep its contents, while the bundle is still rewritten without it.
    Put(PKIPath("mtls/mtls-api-hosts-ca.crt"), "old");
    O opts = full;
    opts.MtlsClusterCACert = c.clusterCA;
    opts.MtlsAPIHostsCACert = c.apiHostsCA;
    ASSERT_EQ(ErrorOf(WritePKITree(opts)), "<success>");
    EXPECT_EQ(ReadFile(PKIPath("mtls/mtls-ca-bundle.crt")), c.bundle);
    EXPECT_EQ(ReadFile(PKIPath("mtls/mtls-api-hosts-ca.crt")),
              c.apiHostsCA.empty() ? "old" : std::string(c.apiHostsCA));
  }
}

TEST_F(PKITreeTest, WrongAPIHostsCALeavesTheOldBundle) {
  fs::create_directories("/etc/kubernetes/pki/mtls");
  Put(PKIPath("mtls/mtls-ca-bundle.crt"), "old bundle");
  O opts = ToWritePKITreeOpts(TestTree(), false);
  // A valid CA under the wrong name. The refusal comes after the cluster CA and its key but before
  // the bundle, which therefore keeps its old contents.
  opts.MtlsAPIHostsCACert = opts.MtlsClusterCACert;
  EXPECT_FALSE(WritePKITree(opts));
  EXPECT_EQ(ReadFile(PKIPath("mtls/mtls-ca-bundle.crt")), "old bundle");
}

TEST_F(PKITreeTest, BundleWriteFailureIsTheBareFileSystemError) {
  // A directory at the file's own path makes the write fail while every item passes its checks.
  // The bundle's error has no "error writing" text before it, unlike those of sa.pub and the
  // certificates.
  fs::create_directories("/etc/kubernetes/pki/mtls/mtls-ca-bundle.crt");
  WriteFailure failure = WriteFailure::kNone;
  EXPECT_EQ(
      ErrorOf(WritePKITree(ToWritePKITreeOpts(TestTree(), false), failure)),
      fmt::format("{}open /etc/kubernetes/pki/mtls/mtls-ca-bundle.crt: is a directory", kFailed));
  EXPECT_EQ(failure, WriteFailure::kWrite);
}

// sa.key and sa.pub are installed together: a failure to write one leaves
// neither, never a key beside the public half of another.
TEST_F(PKITreeTest, ServiceAccountPairIsInstalledWhole) {
  const O old = ToWritePKITreeOpts(TestTree(0));
  ASSERT_EQ(ErrorOf(WritePKITree(old)), "<success>");
  // Swaps sa.pub for a directory, so that the second half of the pair cannot be written although
  // the key itself is good.
  fs::remove(PKIPath("sa.pub"));
  fs::create_directory(PKIPath("sa.pub"));
  const O opts = ToWritePKITreeOpts(TestTree(1));
  EXPECT_EQ(ErrorOf(WritePKITree(opts)),
            fmt::format("{0}error writing {1} public key: open {1}: is a directory", kFailed,
                        PKIPath("sa.pub")));
  // Still the key of tree 0, although sa.key stands before sa.pub in the order: the pair goes in
  // together or not at all. The next line shows that the CA keys before the pair were installed
  // from tree 1.
  EXPECT_EQ(ReadFile(PKIPath("sa.key")), old.ServiceAccountPrivateKey);
  EXPECT_EQ(ReadFile(PKIPath("etcd/ca.key")), opts.EtcdCAKey);
}

// A write failure is reported as such even when a later item is also refused:
// the write comes first in write order.
TEST_F(PKITreeTest, WriteFailureComesBeforeALaterRefusal) {
  fs::create_directories("/etc/kubernetes/pki/mtls/mtls-ca-bundle.crt");
  O opts = ToWritePKITreeOpts(TestTree(), false);
  // The scheduler key is due long after the bundle, whose path is blocked. Reporting kRefused here
  // would mean that the later item had decided the result.
  opts.SchedulerKey = "not a key";
  WriteFailure failure = WriteFailure::kNone;
  EXPECT_FALSE(WritePKITree(opts, failure));
  EXPECT_EQ(failure, WriteFailure::kWrite);
}

// The writer says when every item has passed its checks, before it installs
// any; a delivery that a check refuses, or whose files cannot be written,
// never gets there.
TEST_F(PKITreeTest, CheckedIsCalledOnceEveryItemPassedAndBeforeAnyIsInstalled) {
  ASSERT_EQ(ErrorOf(WritePKITree(ToWritePKITreeOpts(TestTree(0)))), "<success>");
  const auto before = Snapshot();
  int calls = 0;
  // Takes its own snapshot while the write is under way. Being equal to the one from before the
  // call, it shows that no file has been replaced yet and that no extra file lies in the tree.
  const auto checked = [&] {
    ++calls;
    EXPECT_EQ(Snapshot(), before);
  };
  WriteFailure failure = WriteFailure::kNone;
  KeptGeneration kept;
  const O next = ToWritePKITreeOpts(TestTree(1));
  // A null store means that no generation is kept, so the empty origin and `kept` are there only
  // to reach the form of the call that takes the callback.
  ASSERT_EQ(ErrorOf(WritePKITree(next, failure, nullptr, {}, kept, checked)), "<success>");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(ReadFile(PKIPath("sa.key")), next.ServiceAccountPrivateKey);

  O refused = ToWritePKITreeOpts(TestTree(0), false);
  refused.SchedulerKey = "not a key";
  EXPECT_FALSE(WritePKITree(refused, failure, nullptr, {}, kept, checked));
  // The installed bundle has to be removed before a directory can take its path. This delivery
  // passes its checks but cannot be written, and the count must still be 1 after it.
  fs::remove(PKIPath("mtls/mtls-ca-bundle.crt"));
  fs::create_directories(PKIPath("mtls/mtls-ca-bundle.crt"));
  EXPECT_FALSE(WritePKITree(ToWritePKITreeOpts(TestTree(0)), failure, nullptr, {}, kept, checked));
  EXPECT_EQ(calls, 1);
}

// The due files are every file the write would make, in write order, and
// they do not depend on whether the items pass their checks.
TEST_F(PKITreeTest, DueFilesAreTheFilesOfTheDeliveryInWriteOrder) {
  const auto paths = [](const Files& files) {
    std::vector<std::string> out;
    for (const Expected& file : files) out.push_back(PKIPath(file.name));
    return out;
  };
  // The masters' server key follows its certificate at once, ahead of the client certificate, so
  // that the pair is installed together. The client key, kMtlsKeys[1], waits until after the
  // component keys.
  const Files mtlsInWriteOrder = {kMtlsCerts[0], kMtlsKeys[0], kMtlsCerts[1]};
  O full = ToWritePKITreeOpts(TestTree(), true);
  EXPECT_EQ(DueFiles(full),
            paths(Concat({kCACerts, kCAKeys, kServiceAccount, kMtlsCAs, kCerts, mtlsInWriteOrder,
                          kKeys, {kMtlsKeys[1]}})));
  // Writes the same delivery, to show that the files listed as due are the ones a successful write
  // really makes.
  ASSERT_EQ(ErrorOf(WritePKITree(full)), "<success>");
  EXPECT_THAT(FilesInTree(), UnorderedElementsAreArray(Names(Concat(
                                 {kCACerts, kCAKeys, kServiceAccount, kMtlsCAs, kCerts,
                                  kMtlsCerts, kKeys, kMtlsKeys}))));

  O plain = ToWritePKITreeOpts(TestTree(), false);
  ClearMtls(plain);
  // Not a PEM document, so a write would stop at proxy.crt. The list must still hold all 26
  // component files, because it is worked out without running the checks.
  plain.ProxyCert = "refused";
  EXPECT_EQ(DueFiles(plain), paths(Concat({kCerts, kKeys})));

  O apiHostsOnly = ToWritePKITreeOpts(TestTree(), false);
  // Takes out just the API hosts CA. Its file leaves the list, but the bundle, kMtlsCAs[3], stays
  // due because it depends on the cluster CA alone.
  apiHostsOnly.MtlsAPIHostsCACert = {};
  EXPECT_EQ(DueFiles(apiHostsOnly),
            paths(Concat({First(2, kMtlsCAs), {kMtlsCAs[3]}, kCerts, mtlsInWriteOrder, kKeys,
                          {kMtlsKeys[1]}})));
}

TEST_F(PKITreeTest, NoMtlsClusterCAWritesNoMtlsCAFilesAndKeepsTheInstalledBundle) {
  ASSERT_EQ(ErrorOf(WritePKITree(ToWritePKITreeOpts(TestTree(0), false))), "<success>");
  const auto before = Snapshot();
  O opts = ToWritePKITreeOpts(TestTree(1), false);
  // With this one field empty, none of the four mTLS CA files is written, though the cluster CA's
  // key and the API hosts CA are still delivered. The masters' server pair of tree 1 is accepted
  // beside the bundle that tree 0 installed; without that bundle the call would fail.
  opts.MtlsClusterCACert = {};
  ASSERT_EQ(ErrorOf(WritePKITree(opts)), "<success>");
  for (const Expected& file : kMtlsCAs) {
    EXPECT_EQ(ReadFile(PKIPath(file.name)), before.at(file.name)) << file.name;
  }
}

// ---- the masters' server certificate and key, which the server loads ----

// Whatever fails after the pair is installed, the certificate and key on disk
// belong together and the CA bundle beside them loads.
TEST_F(PKITreeTest, FailureAfterTheServerPairLeavesAPairThatLoads) {
  ASSERT_EQ(ErrorOf(WritePKITree(ToWritePKITreeOpts(TestTree(0)))), "<success>");
  O next = ToWritePKITreeOpts(TestTree(1), false);
  // Component keys come after the masters' server pair, so the failure strikes when the new pair
  // has already passed and is due to be installed.
  next.SchedulerKey = "not a key";
  ASSERT_FALSE(WritePKITree(next));
  EXPECT_EQ(ReadFile(PKIPath("mtls/mtls-server-masters.crt")), next.MtlsServerMastersCert);
  EXPECT_EQ(ReadFile(PKIPath("mtls/mtls-server-masters.key")), next.MtlsServerMastersKey);
  EXPECT_EQ(ModeOf(PKIPath("mtls/mtls-server-masters.key")), 0600);
  // Reads the files back and puts them through the loading functions of the PKI library, so the
  // test covers what a server would find on disk and not just equal bytes.
  auto pair = pki::LoadServerKeyPair(*ReadFile(PKIPath("mtls/mtls-server-masters.crt")),
                                     *ReadFile(PKIPath("mtls/mtls-server-masters.key")));
  ASSERT_TRUE(pair) << pair.error().message();
  auto cas = pki::LoadClientCAs(*ReadFile(PKIPath("mtls/mtls-ca-bundle.crt")));
  ASSERT_TRUE(cas) << cas.error().message();
  EXPECT_TRUE(pki::CheckServerContext(*pair, *cas));
}

// A refused pair leaves the installed one alone, whichever check refused it.
TEST_F(PKITreeTest, RefusedServerPairLeavesTheInstalledPair) {
  ASSERT_EQ(ErrorOf(WritePKITree(ToWritePKITreeOpts(TestTree(0)))), "<success>");
  const auto before = Snapshot();
  const O next = ToWritePKITreeOpts(TestTree(1), false);
  // The three changes are a key that belongs to another certificate, a block that is not a private
  // key, and the client certificate in the server's field. The last lambda leaves the key alone,
  // so both halves are tried as the faulty one.
  for (const auto& change : std::vector<std::function<void(O&)>>{
           [&](O& opts) { opts.MtlsServerMastersKey = next.MtlsClientMastersKey; },
           [](O& opts) { opts.MtlsServerMastersKey = "-----BEGIN X-----\n-----END X-----\n"; },
           [&](O& opts) { opts.MtlsServerMastersCert = next.MtlsClientMastersCert; },
       }) {
    O opts = next;
    change(opts);
    ASSERT_FALSE(WritePKITree(opts));
    // Only the pair is compared with the snapshot, because the mTLS CAs and component certificates
    // of tree 1 come earlier in the order and have rightly replaced those of tree 0.
    for (const char* name : {"mtls/mtls-server-masters.crt", "mtls/mtls-server-masters.key"}) {
      EXPECT_EQ(ReadFile(PKIPath(name)), before.at(name)) << name;
    }
  }
}

// A bundle that the server could not load, or that holds no CA the server
// can use, is no base for a server pair.
TEST_F(PKITreeTest, ServerPairNeedsABundleThatLoads) {
  const struct {
    std::string bundle;
    std::string error;
  } cases[] = {
      {"no certificate here\n", "failed to append client CA certificate"},
      {refusedByTheServer().weakClusterCA.cert_pem,
       fmt::format("CA \"CN=mtls-cluster-ca\": {}", kKeyTooSmall)},
  };
  for (const auto& c : cases) {
    kestrune::testing::ResetKubernetesTree();
    fs::create_directories("/etc/kubernetes/pki/mtls");
    Put(PKIPath("mtls/mtls-ca-bundle.crt"), c.bundle);
    O opts = ToWritePKITreeOpts(TestTree(), false);
    // Keeps the writer from making a bundle of its own, so the server pair is judged against the
    // one put on disk above. The delivered pair is valid, which leaves the bundle as the only
    // reason to refuse it.
    opts.MtlsClusterCACert = {};
    EXPECT_EQ(ErrorOf(WritePKITree(opts)),
              fmt::format("{}{}CA bundle /etc/kubernetes/pki/mtls/mtls-ca-bundle.crt: {}", kFailed,
                          kServerPairRefused, c.error));
    EXPECT_FALSE(fs::exists(PKIPath("mtls/mtls-server-masters.crt")));
    EXPECT_FALSE(fs::exists(PKIPath("mtls/mtls-server-masters.key")));
  }
}

// ---- directories ----

TEST_F(PKITreeTest, DirectoriesGetExactly0755WhateverTheUmaskAndTheOldMode) {
  // Under this umask a directory created with mode 0755 would come out as 0700, so the expected
  // mode requires that it be set explicitly after creation. The two calls below add directories
  // that exist already with a narrower mode.
  ScopedUmask umask(077);
  ASSERT_EQ(::chmod("/etc/kubernetes", 0700), 0);
  ASSERT_EQ(::mkdir("/etc/kubernetes/pki", 0700), 0);
  // The call fails at the first certificate; the directories are set anyway.
  EXPECT_FALSE(WritePKITree(O{}));
  for (const std::string& dir : kDirs) EXPECT_EQ(ModeOf(dir), 0755) << dir;
}

TEST_F(PKITreeTest, DirectoryErrors) {
  // A plain file where a directory belongs passes the directory step.
  fs::create_directories("/etc/kubernetes/pki");
  // The directory step only sets the mode of what it finds here, so the call goes on until the
  // first file below etcd, the third CA certificate, cannot be opened.
  Put("/etc/kubernetes/pki/etcd", "");
  EXPECT_EQ(ErrorOf(WritePKITree(ToWritePKITreeOpts(TestTree()))),
            fmt::format("{}error writing /etc/kubernetes/pki/etcd/ca.crt certificate: open "
                        "/etc/kubernetes/pki/etcd/ca.crt: not a directory",
                        kFailed));
  EXPECT_EQ(ModeOf("/etc/kubernetes/pki/etcd"), 0755);
  std::vector<std::string> written = Names(First(2, kCACerts));
  // The plain file standing in for the directory is itself a regular file, so the listing includes
  // it beside the two CA certificates already written.
  written.push_back("etcd");
  EXPECT_THAT(FilesInTree(), UnorderedElementsAreArray(written));

  // A directory that cannot be made or set stops the call before any file,
  // naming the directory.
  struct Case {
    std::function<void()> prepare;
    std::string error;
  };
  // In the first case pki is a plain file, which passes its own step as above, so the error names
  // its child etcd. In the second the link leads nowhere, and it is refused for being a link
  // before its target matters.
  for (const Case& c : {
           Case{[] { Put("/etc/kubernetes/pki", ""); },
                "unable to set -rwxr-xr-x permissions on /etc/kubernetes/pki/etcd: chmod "
                "/etc/kubernetes/pki/etcd: not a directory"},
           Case{[] {
                  fs::create_directories("/etc/kubernetes/pki");
                  fs::create_symlink("/nonexistent/etcd", "/etc/kubernetes/pki/etcd");
                },
                "unable to use directory /etc/kubernetes/pki/etcd: it is a symbolic link"},
       }) {
    kestrune::testing::ResetKubernetesTree();
    c.prepare();
    EXPECT_EQ(ErrorOf(WritePKITree(ToWritePKITreeOpts(TestTree()))),
              fmt::format("{}{}", kFailed, c.error));
    EXPECT_THAT(FilesInTree(), ::testing::IsEmpty());
  }
}

// ---- symbolic links in the tree ----

// A link at a file's path, whether it leads out of the tree, to another file
// of the tree, or nowhere, is replaced by the file itself, a regular file with
// the file's own mode; whatever the link led to is left alone.
TEST_F(PKITreeTest, LinkAtAFilePathIsReplacedByTheFile) {
  const std::string outside = kestrune::testing::FreshScratchDir("outside");
  struct Case {
    std::string_view file;
    std::string target;
  };
  // sa.key leads to front-proxy-ca.key, which is written earlier in the same call. Following that
  // link would overwrite the CA key with the service-account key, which the comparison of
  // front-proxy-ca.key below would reveal.
  const Case cases[] = {
      {"apiserver.key", outside + "/stolen.key"},
      {"etcd/ca.crt", outside + "/ca.crt"},
      {"sa.key", PKIPath("front-proxy-ca.key")},
      {"admin.crt", outside + "/nowhere.crt"},
  };
  fs::create_directories("/etc/kubernetes/pki/etcd");
  for (const Case& c : cases) {
    // Targets inside the tree are left to the writer to create, and nowhere.crt must stay missing
    // so that its link dangles. The other two get known contents and mode, so that a write or
    // chmod through the link can be seen.
    if (!c.target.ends_with("nowhere.crt") && !c.target.starts_with("/etc/kubernetes")) {
      Put(c.target, "outside");
      ASSERT_EQ(::chmod(c.target.c_str(), 0644), 0);
    }
    fs::create_symlink(c.target, PKIPath(c.file));
  }
  const O opts = ToWritePKITreeOpts(TestTree());
  ASSERT_EQ(ErrorOf(WritePKITree(opts)), "<success>");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // Both checks are needed: is_regular_file follows links, so by itself it would also accept a
    // link that leads to a regular file.
    EXPECT_FALSE(fs::is_symlink(PKIPath(c.file)));
    EXPECT_TRUE(fs::is_regular_file(PKIPath(c.file)));
    EXPECT_EQ(ModeOf(PKIPath(c.file)), c.file.ends_with(".key") ? 0600 : 0644);
  }
  EXPECT_EQ(ReadFile(PKIPath("apiserver.key")), opts.APIServerKey);
  EXPECT_EQ(ReadFile(PKIPath("sa.key")), opts.ServiceAccountPrivateKey);
  EXPECT_EQ(ReadFile(PKIPath("front-proxy-ca.key")), opts.FrontProxyCAKey);
  for (const char* name : {"stolen.key", "ca.crt"}) {
    EXPECT_EQ(ReadFile(outside + "/" + name), "outside") << name;
    // The target of apiserver.key tells the most here: setting the key's mode of 0600 through the
    // link would change it from 0644.
    EXPECT_EQ(ModeOf(outside + "/" + name), 0644) << name;
  }
  // Opening the dangling link for writing would have created this file.
  EXPECT_FALSE(fs::exists(outside + "/nowhere.crt"));
}

// A directory of the tree that is a symbolic link is refused before any file
// is written, naming it; what it leads to keeps its mode and gets no file.
TEST_F(PKITreeTest, DirectoryThatIsALinkIsRefused) {
  for (const char* dir : {"/etc/kubernetes/pki", "/etc/kubernetes/pki/etcd",
                          "/etc/kubernetes/pki/cilium", "/etc/kubernetes/pki/mtls"}) {
    SCOPED_TRACE(dir);
    kestrune::testing::ResetKubernetesTree();
    const std::string outside = kestrune::testing::FreshScratchDir("outside");
    // Differs from the 0755 the writer gives its directories, so a chmod that followed the link
    // would show in the mode check below.
    ASSERT_EQ(::chmod(outside.c_str(), 0700), 0);
    // Makes just the parents of the link, so that the directories before it pass and the link is
    // the first thing that can be refused.
    fs::create_directories(fs::path(dir).parent_path());
    fs::create_symlink(outside, dir);
    EXPECT_EQ(ErrorOf(WritePKITree(ToWritePKITreeOpts(TestTree()))),
              fmt::format("{}unable to use directory {}: it is a symbolic link", kFailed, dir));
    EXPECT_EQ(ModeOf(outside), 0700);
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_THAT(FilesInTree(), ::testing::IsEmpty());
  }
}

// ---- HasMtlsFields ----

// ---- the writer follows the layout table ----

// The regular files under `dir`, relative to it, with their modes.
std::map<std::string, mode_t> filesUnder(const std::string& dir) {
  // Needs the directory to exist, as the iterator throws otherwise. After a call of the writer it
  // does, even when the first file was refused, because the directories are made before any check.
  std::map<std::string, mode_t> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) {
      files[fs::relative(entry.path(), dir).string()] = testing::ModeOf(entry.path());
    }
  }
  return files;
}

// The files of the layout that a delivery of `opts` is due to write.
std::map<std::string, mode_t> dueFiles(const O& opts) {
  // Works out the expectation from the layout's own rules and modes, keyed by relative path so
  // that it compares directly with filesUnder. Order is lost in the map and is tested separately.
  std::map<std::string, mode_t> files;
  for (const LayoutFile& file : LayoutFiles()) {
    if (IsDue(file, opts)) files[std::string(file.path)] = file.mode;
  }
  return files;
}

std::string pathOf(const LayoutFile& file) { return fmt::format("{}/{}", PKITreeDir, file.path); }

// Inside this namespace `testing::` means kestrune::testing, which hides the GoogleTest namespace
// of that name; hence the leading colons in ::testing::Test. The umask is a member so that it
// holds for the whole test.
class LayoutWriterTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::ResetKubernetesTree(); }
  testing::ScopedUmask umask_{022};
};

// Whatever the delivery, the writer writes exactly the due files of the
// layout, each from its source and with its mode.
TEST_F(LayoutWriterTest, TheWriterWritesTheDueFilesFromTheirSourcesWithTheirModes) {
  const O full = testing::ToWritePKITreeOpts(testing::TestTree());
  O noMtls = testing::ToWritePKITreeOpts(testing::TestTree(), /*newPKITree=*/false);
  noMtls.MtlsClusterCACert = noMtls.MtlsClusterCAKey = noMtls.MtlsServerMastersCert =
      noMtls.MtlsServerMastersKey = noMtls.MtlsClientMastersCert = noMtls.MtlsClientMastersKey =
          noMtls.MtlsAPIHostsCACert = {};
  O noAPIHosts = full;
  noAPIHosts.MtlsAPIHostsCACert = {};
  // Starts from the delivery without mTLS and adds back the masters' two pairs, so HasMtlsFields
  // is true while no cluster CA is there to make a bundle.
  O mastersOnly = noMtls;
  mastersOnly.MtlsServerMastersCert = full.MtlsServerMastersCert;
  mastersOnly.MtlsServerMastersKey = full.MtlsServerMastersKey;
  mastersOnly.MtlsClientMastersCert = full.MtlsClientMastersCert;
  mastersOnly.MtlsClientMastersKey = full.MtlsClientMastersKey;

  const struct {
    const char* name;
    const O& opts;
    bool bundleInstalled;  // the masters' server pair is installed only beside a CA bundle
  } cases[] = {
      {"new tree with mTLS", full, false},
      {"no new tree, no mTLS", noMtls, false},
      {"no API hosts CA", noAPIHosts, false},
      {"masters' mTLS material only", mastersOnly, true},
  };
  const std::string bundle = "mtls/mtls-ca-bundle.crt";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Called by hand to reset the tree for each case, as the fixture does so only once for the
    // whole test.
    SetUp();
    auto expected = dueFiles(c.opts);
    // The bundle is not due in this delivery, so the test installs one with a usable CA. It is
    // then added to the expected files, since the writer must leave it in place and a listing of
    // the tree will find it.
    if (c.bundleInstalled) {
      std::filesystem::create_directories(std::string(PKITreeDir) + "/mtls");
      std::ofstream(std::string(PKITreeDir) + "/" + bundle) << full.MtlsClusterCACert;
      ::chmod((std::string(PKITreeDir) + "/" + bundle).c_str(), 0644);
      expected[bundle] = 0644;
    }
    ASSERT_TRUE(WritePKITree(c.opts));
    EXPECT_EQ(filesUnder(std::string(PKITreeDir)), expected);
    for (const LayoutFile& file : LayoutFiles()) {
      // Derived files have no source field to compare with, so for them only presence and mode are
      // checked here.
      if (IsDue(file, c.opts) && file.source != nullptr) {
        EXPECT_EQ(testing::ReadFile(pathOf(file)), c.opts.*file.source) << file.path;
      }
    }
  }
}

// A bad document stops the writer at its file: every due file before it in
// the layout is written, none after it. A certificate is refused for the
// layout's common name.
TEST_F(LayoutWriterTest, TheWriterStopsAtABadFileInLayoutOrder) {
  const O full = testing::ToWritePKITreeOpts(testing::TestTree());
  // A proper CA certificate with a common name that the layout does not ask for, so each
  // certificate slot is refused for its name and not for being unreadable.
  const std::string other = testing::NewCA("other", testing::SharedRsaKeyPem()).cert_pem;
  const auto files = LayoutFiles();
  // Makes each file of the layout in turn the bad one. The delivery is for a new tree with all
  // mTLS items, so every entry is due and an index in the table is also the number of files that
  // come before it.
  for (size_t bad = 0; bad < files.size(); ++bad) {
    const LayoutFile& file = files[bad];
    // Nothing can be spoiled directly in a derived file, as no delivered field belongs to it.
    if (file.source == nullptr) continue;
    SCOPED_TRACE(file.path);
    SetUp();
    O opts = full;
    opts.*file.source = file.kind == FileKind::kCert ? std::string_view(other) : "not a key";

    const auto written = WritePKITree(opts);
    ASSERT_FALSE(written);
    if (file.kind == FileKind::kCert) {
      EXPECT_THAT(written.error().message(),
                  ::testing::EndsWith(fmt::format("got invalid CN for {}: wanted {} but got other",
                                                  pathOf(file), file.commonName)));
    }
    // The masters' server key goes in with its certificate or not at all.
    const bool withItsCertificate = file.stage == Stage::kCerts && file.kind == FileKind::kKey;
    // A bad server key also holds back the certificate just before it. In the order that DueFiles
    // is tested for, the certificate has index 27 and the key 28, so 27 files are expected, 0 to
    // 26. For any other file, `bad` itself is the count.
    const size_t writtenBefore = withItsCertificate ? bad - 1 : bad;
    std::map<std::string, mode_t> before;
    for (size_t i = 0; i < writtenBefore; ++i) before[std::string(files[i].path)] = files[i].mode;
    EXPECT_EQ(filesUnder(std::string(PKITreeDir)), before);
  }
}

TEST(HasMtlsFieldsTest, AnySingleMtlsFieldCounts) {
  const O full = ToWritePKITreeOpts(TestTree());
  for (Field field : {&O::MtlsClusterCACert, &O::MtlsClusterCAKey, &O::MtlsServerMastersCert,
                      &O::MtlsServerMastersKey, &O::MtlsClientMastersCert, &O::MtlsClientMastersKey,
                      &O::MtlsAPIHostsCACert}) {
    // Starts from an empty record, so the copied field is the only one set and each of the seven
    // has to count by itself.
    O opts;
    opts.*field = full.*field;
    EXPECT_TRUE(HasMtlsFields(opts));
  }
  // The opposite check: the other 35 documents and the new-tree flag are set, and none of them may
  // count as mTLS material.
  O others = full;
  ClearMtls(others);
  EXPECT_FALSE(HasMtlsFields(others));
  EXPECT_FALSE(HasMtlsFields(O{}));
}

}  // namespace
}  // namespace kestrune::file
