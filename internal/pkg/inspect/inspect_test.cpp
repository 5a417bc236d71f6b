#include "internal/pkg/inspect/inspect.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "lib/pkg/text/text.h"
#include "testing/files.h"
#include "testing/private_tree.h"
#include "testing/testpki.h"
#include "testing/testpki_tree.h"

namespace kestrune::inspect {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::KeyPair;
using testing::TestTree;

std::string pathOf(std::string_view file) { return fmt::format("{}/{}", file::PKITreeDir, file); }

// A certificate for `cn` with the test tree's key at `key`, signed by the
// tree's CA at `ca` and valid from `notBefore` to `notAfter` (relative to now).
std::string certFor(std::string_view cn, std::string_view key, std::string_view ca,
                    std::chrono::seconds notBefore = -1h,
                    std::chrono::seconds notAfter = 24h * 365) {
  return testing::SignLeaf(
      TestTree(), {.cn = cn, .key = key, .ca = ca, .not_before = notBefore, .not_after = notAfter});
}

void put(std::string_view file, std::string_view contents, mode_t mode = 0644) {
  testing::PutFile(pathOf(file), contents, mode);
}

// "<file> <kind> <severity>" of every problem, in report order.
std::vector<std::string> problemsOf(const Report& report) {
  std::vector<std::string> problems;
  for (const Problem& problem : report.problems) {
    problems.push_back(fmt::format("{} {} {}", problem.file, KindName(problem.kind),
                                   SeverityName(problem.severity)));
  }
  return problems;
}

const FileReport& fileOf(const Report& report, std::string_view path) {
  for (const FileReport& file : report.files) {
    if (file.layout->path == path) return file;
  }
  ADD_FAILURE() << "no report of " << path;
  return report.files.front();
}

class InspectTest : public ::testing::Test {
 protected:
  // The complete test tree with mTLS material, as the writer installs it.
  void SetUp() override {
    testing::ResetKubernetesTree();
    const testing::ScopedUmask umask(022);
    ASSERT_TRUE(file::WritePKITree(testing::ToWritePKITreeOpts(TestTree())));
  }

  static Report Inspect() {
    auto report = InspectTree({});
    EXPECT_TRUE(report) << report.error().message();
    return report ? *report : Report{};
  }
};

TEST_F(InspectTest, TheInstalledTestTreeHasNoProblems) {
  const Report report = Inspect();
  EXPECT_THAT(problemsOf(report), IsEmpty());
  EXPECT_EQ(WorstSeverity(report), std::nullopt);
  ASSERT_EQ(report.files.size(), file::LayoutFiles().size());
  for (const FileReport& file : report.files) {
    EXPECT_TRUE(file.present) << file.layout->path;
    EXPECT_TRUE(file.required || file.layout->path == "mtls/mtls-api-hosts-ca.crt")
        << file.layout->path;
    EXPECT_EQ(file.mode, file.layout->mode) << file.layout->path;
    EXPECT_EQ(file.owner, "root");
    EXPECT_EQ(file.sha256.size(), 64U);
  }

  const FileReport& apiserver = fileOf(report, "apiserver.crt");
  ASSERT_EQ(apiserver.certificates.size(), 1U);
  const Certificate& cert = apiserver.certificates[0];
  EXPECT_EQ(cert.subjectCN, "kube-apiserver");
  EXPECT_EQ(cert.issuer, "CN=kubernetes");
  EXPECT_THAT(cert.subjectAltNames, ElementsAre("DNS:localhost", "IP Address:127.0.0.1"));
  EXPECT_THAT(cert.keyUsage, ElementsAre("digitalSignature", "keyEncipherment"));
  EXPECT_THAT(cert.extendedKeyUsage, ElementsAre("serverAuth"));
  EXPECT_LT(cert.notBefore, Clock::now());
  EXPECT_GT(cert.notAfter, Clock::now() + 24h * 360);

  EXPECT_EQ(fileOf(report, "mtls/mtls-ca-bundle.crt").certificates.size(), 2U);
  EXPECT_THAT(fileOf(report, "sa.key").certificates, IsEmpty());
}

// One way of spoiling the installed tree, and exactly the problems it brings.
struct SpoiltTree {
  const char* name;
  std::function<void()> spoil;
  std::vector<std::string> problems;
};

const std::vector<SpoiltTree>& spoiltTrees() {
  static const std::vector<SpoiltTree> cases = {
      {"expired certificate",
       [] {
         put("apiserver.crt", certFor("kube-apiserver", "apiserver.key", "ca.crt", -48h, -24h));
       },
       {"apiserver.crt expired critical"}},
      {"certificate not yet valid",
       [] { put("admin.crt", certFor("kube-admin", "admin.key", "ca.crt", 24h, 48h)); },
       {"admin.crt not-yet-valid critical"}},
      {"certificate expiring within the window",
       [] {
         put("etcd/peer.crt", certFor("etcd-peer", "etcd/peer.key", "etcd/ca.crt", -1h, 24h * 10));
       },
       {"etcd/peer.crt expiring warning"}},
      {"swapped keys",
       [] {
         put("apiserver.key", TestTree().Document("scheduler.key"), 0600);
         put("scheduler.key", TestTree().Document("apiserver.key"), 0600);
       },
       {"apiserver.key key-mismatch critical", "scheduler.key key-mismatch critical"}},
      {"leaf signed by the wrong CA",
       [] { put("apiserver.crt", certFor("kube-apiserver", "apiserver.key", "etcd/ca.crt")); },
       {"apiserver.crt not-verified critical"}},
      {"leaf signed by another CA of the same name",
       [] {
         const KeyPair otherRoot{TestTree(1).Document("ca.crt"), TestTree(1).Document("ca.key")};
         put("apiserver.crt", testing::NewCert({.cn = "kube-apiserver",
                                                .key_pem = TestTree().Document("apiserver.key")},
                                               &otherRoot)
                                  .cert_pem);
       },
       {"apiserver.crt not-verified critical"}},
      {"missing key",
       [] { fs::remove(pathOf("etcd/peer.key")); },
       {"etcd/peer.key missing critical"}},
      {"key readable by others",
       [] { fs::permissions(pathOf("admin.key"), fs::perms(0644)); },
       {"admin.key wrong-mode critical"}},
      {"certificate readable by its owner only",
       [] { fs::permissions(pathOf("admin.crt"), fs::perms(0600)); },
       {"admin.crt wrong-mode warning"}},
      {"certificate of another component",
       [] { put("proxy.crt", TestTree().Document("scheduler.crt")); },
       {"proxy.crt wrong-cn critical", "proxy.key key-mismatch critical"}},
      {"not a certificate",
       [] { put("front-proxy-client.crt", "hello\n"); },
       {"front-proxy-client.crt unparsable critical"}},
      {"not a key",
       [] { put("etcd/ca.key", TestTree().Document("etcd/ca.crt"), 0600); },
       {"etcd/ca.key unparsable critical"}},
      {"a directory in place of a file",
       [] {
         fs::remove(pathOf("cilium/hubble-base.crt"));
         fs::create_directory(pathOf("cilium/hubble-base.crt"));
       },
       {"cilium/hubble-base.crt unreadable critical"}},
      {"a private key in place of sa.pub",
       [] { put("sa.pub", TestTree().Document("sa.key"), 0600); },
       {"sa.pub unparsable critical"}},
      {"bundle without the API hosts CA",
       [] { put("mtls/mtls-ca-bundle.crt", TestTree().Document("mtls/mtls-cluster-ca.crt")); },
       {"mtls/mtls-ca-bundle.crt not-in-bundle critical"}},
      {"no mTLS material at all", [] { fs::remove_all(pathOf("mtls")); }, {}},
      {"no API hosts CA and a bundle without it",
       [] {
         fs::remove(pathOf("mtls/mtls-api-hosts-ca.crt"));
         put("mtls/mtls-ca-bundle.crt", TestTree().Document("mtls/mtls-cluster-ca.crt"));
       },
       {}},
      {"one mTLS file left",
       [] {
         for (const char* name :
              {"mtls-cluster-ca.crt", "mtls-cluster-ca.key", "mtls-api-hosts-ca.crt",
               "mtls-ca-bundle.crt", "mtls-server-masters.crt", "mtls-client-masters.crt",
               "mtls-client-masters.key"}) {
           fs::remove(pathOf(fmt::format("mtls/{}", name)));
         }
       },
       {"mtls/mtls-cluster-ca.crt missing critical", "mtls/mtls-cluster-ca.key missing critical",
        "mtls/mtls-ca-bundle.crt missing critical", "mtls/mtls-server-masters.crt missing critical",
        "mtls/mtls-client-masters.crt missing critical",
        "mtls/mtls-client-masters.key missing critical"}},
      {"critical problems come first",
       [] {
         fs::permissions(pathOf("ca.crt"), fs::perms(0600));
         fs::remove(pathOf("admin.key"));
       },
       {"admin.key missing critical", "ca.crt wrong-mode warning"}},
  };
  return cases;
}

// Each case spoils the installed tree in one way and expects exactly these
// problems.
TEST_F(InspectTest, ProblemsOfASpoiltTree) {
  const std::vector<SpoiltTree>& cases = spoiltTrees();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    c.spoil();
    EXPECT_EQ(problemsOf(Inspect()), c.problems);
  }
}

// The regular files of the installed tree, by their path in the layout.
std::map<std::string_view, std::string> installedContents() {
  std::map<std::string_view, std::string> contents;
  for (const file::LayoutFile& layout : file::LayoutFiles()) {
    if (fs::is_regular_file(pathOf(layout.path))) {
      contents.emplace(layout.path, *testing::ReadFile(pathOf(layout.path)));
    }
  }
  return contents;
}

std::vector<std::string> installedDeliveryFaults(
    const std::map<std::string_view, std::string>& contents, CertificateCache& cache) {
  const InstalledFiles installed(contents.begin(), contents.end());
  auto faults = InstalledDeliveryFaults({}, installed, cache);
  EXPECT_TRUE(faults) << faults.error().message();
  return faults ? *faults : std::vector<std::string>{};
}

// The faults found after a delivery from the files it installed, as held in
// memory, are those of the full inspection, whether the files are given or
// read, and whether a certificate was decoded by an earlier inspection (the
// cache outlives the cases, which change certificates at the same paths) or
// not.
TEST_F(InspectTest, InstalledDeliveryFaultsAreThoseOfTheFullInspection) {
  std::vector<SpoiltTree> cases = spoiltTrees();
  // sa.pub as the writer derives it from another tree's sa.key.
  cases.push_back(
      {"sa.pub of another sa.key",
       [] {
         const auto key = pki::DecodePrivateKeyPEM(TestTree(1).Document("sa.key"));
         put("sa.pub", pki::EncodePublicKeyPEM(key.value().get()).value(), 0600);
       },
       {"sa.key key-mismatch critical"}});
  // The leaves stay as they were, decoded and verified by the cases before.
  cases.push_back({"another CA of the same name",
                   [] { put("ca.crt", TestTree(1).Document("ca.crt")); },
                   {}});
  // Decoded each time, not kept.
  cases.push_back({"a certificate file that also holds its key",
                   [] {
                     put("apiserver.crt", TestTree().Document("apiserver.crt") +
                                              TestTree().Document("scheduler.key"));
                   },
                   {}});
  CertificateCache cache;
  bool anyFault = false;
  for (const SpoiltTree& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    c.spoil();
    const std::vector<std::string> expected = DeliveryFaults(Inspect());
    anyFault = anyFault || !expected.empty();
    if (std::string_view(c.name) == "another CA of the same name") {
      EXPECT_THAT(expected, Contains("apiserver.crt: not-verified"));
    }
    const std::map<std::string_view, std::string> contents = installedContents();
    for (int round = 0; round < 2; ++round) {
      EXPECT_EQ(installedDeliveryFaults(contents, cache), expected);
      EXPECT_EQ(installedDeliveryFaults({}, cache), expected);
    }
  }
  EXPECT_TRUE(anyFault);
}

TEST(InstalledDeliveryFaultsTest, ADirectoryThatCannotBeReadFails) {
  CertificateCache cache;
  auto faults = InstalledDeliveryFaults({.Dir = "/nonexistent/pki"}, {}, cache);
  ASSERT_FALSE(faults);
  EXPECT_EQ(faults.error().message(), InspectTree({.Dir = "/nonexistent/pki"}).error().message());
}

TEST_F(InspectTest, APublicKeyThatIsNotSaKeysHalf) {
  // sa.pub as the writer derives it from another tree's sa.key.
  const testing::ScopedUmask umask(022);
  testing::ResetKubernetesTree();
  file::WritePKITreeOpts other = testing::ToWritePKITreeOpts(TestTree(1));
  ASSERT_TRUE(file::WritePKITree(other));
  const std::string pub = *testing::ReadFile(pathOf("sa.pub"));
  SetUp();
  put("sa.pub", pub, 0600);
  EXPECT_THAT(problemsOf(Inspect()), ElementsAre("sa.key key-mismatch critical"));
}

TEST_F(InspectTest, DetailsNameWhatWasFound) {
  put("apiserver.crt", certFor("kube-apiserver", "apiserver.key", "etcd/ca.crt"));
  put("front-proxy-client.crt", "hello\n");
  put("proxy.crt", TestTree().Document("scheduler.crt"));
  fs::permissions(pathOf("admin.key"), fs::perms(0640));
  const Report report = Inspect();
  std::vector<std::string> details;
  for (const Problem& problem : report.problems)
    details.push_back(problem.file + ": " + problem.detail);
  EXPECT_THAT(
      details,
      ElementsAre("apiserver.crt: against ca.crt: unable to get local issuer certificate",
                  "proxy.crt: common name \"system:kube-scheduler\", want \"system:kube-proxy\"",
                  "front-proxy-client.crt: not a PEM certificate",
                  "proxy.key: its public half is not the one in proxy.crt",
                  "admin.key: mode 0640, want 0600"));
  // sha256sum of "hello\n".
  EXPECT_EQ(fileOf(report, "front-proxy-client.crt").sha256,
            "5891b5b522d5df086d0ff0b110fbd9d21bb4fc7163af34d08286a2e846f6be03");
}

// What an operator reads says what is wrong in the words of the files
// themselves, and names files as the tree does, never by absolute path.
TEST_F(InspectTest, UnparsableAndUnreadableDetailsInOperatorWords) {
  const std::string key = TestTree().Document("admin.key");
  const std::string pkcs8 = testing::ToPkcs8Pem(key);
  const std::string ecKey =
      "-----BEGIN EC PRIVATE KEY-----\nMHcCAQEEIA==\n-----END EC PRIVATE KEY-----\n";
  std::string damaged = key;  // one base64 letter in the middle changed
  const size_t letter = key.find('\n', key.size() / 2) + 5;
  damaged[letter] = key[letter] == 'A' ? 'B' : 'A';
  const struct {
    const char* file;
    std::string contents;
    std::string detail;
  } cases[] = {
      {"admin.crt", "hello\n", "not a PEM certificate"},
      {"admin.crt", key, "a PEM RSA PRIVATE KEY where a certificate is required"},
      {"admin.crt", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
       "a PEM certificate that is not a valid X.509 certificate"},
      {"admin.key", "hello\n", "not a PEM private key"},
      {"admin.key", pkcs8, "a PKCS #8 key where PKCS #1 RSA is required"},
      {"admin.key", ecKey, "an EC key where PKCS #1 RSA is required"},
      {"admin.key", damaged, "a PKCS #1 RSA key that is damaged or inconsistent"},
      {"admin.key", TestTree().Document("admin.crt"),
       "a PEM CERTIFICATE where a PKCS #1 RSA private key is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.detail);
    SetUp();
    put(c.file, c.contents, 0600 | (std::string_view(c.file).ends_with(".crt") ? 0044 : 0));
    const Report report = Inspect();
    ASSERT_FALSE(report.problems.empty());
    EXPECT_EQ(report.problems.front().file, c.file);
    EXPECT_EQ(KindName(report.problems.front().kind), "unparsable");
    EXPECT_EQ(report.problems.front().detail, c.detail);
  }

  SetUp();
  fs::remove(pathOf("cilium/hubble-base.crt"));
  fs::create_directory(pathOf("cilium/hubble-base.crt"));
  const Report report = Inspect();
  ASSERT_EQ(report.problems.size(), 1U);
  EXPECT_EQ(report.problems[0].detail, "read cilium/hubble-base.crt: not a regular file");
}

// Whatever the local time zone, the times printed are the certificate's
// own, in UTC.
TEST_F(InspectTest, TimesAreTheCertificatesOwnInUTCInAnyTimeZone) {
  const std::string expired = certFor("kube-apiserver", "apiserver.key", "ca.crt", -48h, -24h);
  const std::string early = certFor("kube-admin", "admin.key", "ca.crt", 24h, 48h);
  const std::string expiring =
      certFor("etcd-peer", "etcd/peer.key", "etcd/ca.crt", -1h, 24h * 10 + 30min);
  put("apiserver.crt", expired);
  put("admin.crt", early);
  put("etcd/peer.crt", expiring);
  const testing::ScopedTimeZone tokyo("Asia/Tokyo");  // nine hours ahead of UTC
  using enum testing::Validity;
  const Report report = Inspect();
  std::vector<std::string> details;
  for (const Problem& problem : report.problems) {
    details.push_back(problem.file + ": " + problem.detail);
  }
  EXPECT_THAT(details,
              Contains("apiserver.crt: not after " + testing::CertTimeText(expired, kNotAfter)));
  EXPECT_THAT(details,
              Contains("admin.crt: not before " + testing::CertTimeText(early, kNotBefore)));
  EXPECT_THAT(details, Contains("etcd/peer.crt: not after " +
                                testing::CertTimeText(expiring, kNotAfter) + ", 10d 0h left"));
  const Certificate& cert = fileOf(report, "apiserver.crt").certificates.at(0);
  EXPECT_EQ(lib::text::UTCTime(cert.notBefore), testing::CertTimeText(expired, kNotBefore));
  EXPECT_EQ(lib::text::UTCTime(cert.notAfter), testing::CertTimeText(expired, kNotAfter));
  EXPECT_EQ(lib::text::UTCTime(Clock::from_time_t(1'700'000'000)), "2023-11-14T22:13:20Z");
}

TEST_F(InspectTest, ValidityIsJudgedAtTheGivenTime) {
  auto report = InspectTree({.Now = Clock::now() + 24h * 400, .ExpiryWarning = 0s});
  ASSERT_TRUE(report);
  // Its CA has expired too, so it does not verify either (a leaf whose only
  // fault is its own period does: see ProblemsOfASpoiltTree).
  EXPECT_THAT(problemsOf(*report), Contains("apiserver.crt expired critical"));
  EXPECT_THAT(problemsOf(*report), Contains("ca.crt expired critical"));
  EXPECT_THAT(problemsOf(*report), Contains("apiserver.crt not-verified critical"));

  report = InspectTree({.Now = Clock::now() + 24h * 340, .ExpiryWarning = 24h * 30});
  ASSERT_TRUE(report);
  EXPECT_THAT(problemsOf(*report), Contains("apiserver.crt expiring warning"));
  EXPECT_EQ(WorstSeverity(*report), Severity::kWarning);
}

TEST_F(InspectTest, DeliveryFaultsAreThoseTheWriterDoesNotLookFor) {
  put("apiserver.crt", certFor("kube-apiserver", "apiserver.key", "ca.crt", -48h, -24h));
  put("scheduler.crt", certFor("system:kube-scheduler", "scheduler.key", "etcd/ca.crt"));
  put("admin.key", TestTree().Document("proxy.key"), 0644);
  fs::remove(pathOf("etcd/peer.key"));
  EXPECT_THAT(DeliveryFaults(Inspect()),
              ElementsAre("apiserver.crt: expired", "scheduler.crt: not-verified",
                          "admin.key: key-mismatch"));
}

TEST(InspectTreeTest, ADirectoryThatCannotBeReadFails) {
  auto report = InspectTree({.Dir = "/nonexistent/pki"});
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().message(), "stat /nonexistent/pki: no such file or directory");
}

TEST(FormatTest, DurationsAndTimes) {
  EXPECT_EQ(FormatDuration(24h * 29 + 23h + 59min), "29d 23h");
  EXPECT_EQ(FormatDuration(5h + 10min + 3s), "5h 10m");
  EXPECT_EQ(FormatDuration(42min + 5s), "42m 5s");
  EXPECT_EQ(FormatDuration(30s), "30s");
  EXPECT_EQ(FormatDuration(-(24h * 2 + 1h)), "-2d 1h");
  EXPECT_EQ(lib::text::UTCTime(Clock::from_time_t(1'700'000'000) + 500ms), "2023-11-14T22:13:20Z");
}

}  // namespace
}  // namespace kestrune::inspect
