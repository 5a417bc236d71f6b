#include "internal/pkg/file/layout.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "pkg/kestrune/kestrune.pb.h"
#include "testing/files.h"
#include "testing/private_tree.h"
#include "testing/testpki.h"
#include "testing/testpki_tree.h"

namespace kestrune::file {
namespace {

namespace fs = std::filesystem;
using O = WritePKITreeOpts;

TEST(PathToFileInMTLSDirTest, JoinsAndCleans) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "/etc/kubernetes/pki/mtls"},
      {"mtls-ca-bundle.crt", "/etc/kubernetes/pki/mtls/mtls-ca-bundle.crt"},
      {"/mtls-server-masters.key", "/etc/kubernetes/pki/mtls/mtls-server-masters.key"},
      {"a//b/./c.crt", "/etc/kubernetes/pki/mtls/a/b/c.crt"},
      {"sub/", "/etc/kubernetes/pki/mtls/sub"},
      {"../ca.crt", "/etc/kubernetes/pki/ca.crt"},
      {".", "/etc/kubernetes/pki/mtls"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(PathToFileInMTLSDir(name), want) << name;
}

// The names the daemon's TLS server loads are files of the tree.
TEST(PathToFileInMTLSDirTest, NamesFilesOfTheLayout) {
  for (const std::string_view name : {MtlsCABundleName, MtlsServerCertName, MtlsServerKeyName}) {
    const LayoutFile* file = FindLayoutFile(fmt::format("mtls/{}", name));
    ASSERT_NE(file, nullptr) << name;
    EXPECT_EQ(file->dir, TreeDir::kMTLS) << name;
    EXPECT_EQ(PathToFileInMTLSDir(name), fmt::format("{}/{}", PKITreeDir, file->path)) << name;
  }
}

// The regular files under `dir`, relative to it, with their modes.
std::map<std::string, mode_t> filesUnder(const std::string& dir) {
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
  std::map<std::string, mode_t> files;
  for (const LayoutFile& file : LayoutFiles()) {
    if (IsDue(file, opts)) files[std::string(file.path)] = file.mode;
  }
  return files;
}

std::string pathOf(const LayoutFile& file) { return fmt::format("{}/{}", PKITreeDir, file.path); }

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
    SetUp();
    auto expected = dueFiles(c.opts);
    if (c.bundleInstalled) {
      std::filesystem::create_directories(std::string(PKITreeDir) + "/mtls");
      std::ofstream(std::string(PKITreeDir) + "/" + bundle) << full.MtlsClusterCACert;
      ::chmod((std::string(PKITreeDir) + "/" + bundle).c_str(), 0644);
      expected[bundle] = 0644;
    }
    ASSERT_TRUE(WritePKITree(c.opts));
    EXPECT_EQ(filesUnder(std::string(PKITreeDir)), expected);
    for (const LayoutFile& file : LayoutFiles()) {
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
  const std::string other = testing::NewCA("other", testing::SharedRsaKeyPem()).cert_pem;
  const auto files = LayoutFiles();
  for (size_t bad = 0; bad < files.size(); ++bad) {
    const LayoutFile& file = files[bad];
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
    const size_t writtenBefore = withItsCertificate ? bad - 1 : bad;
    std::map<std::string, mode_t> before;
    for (size_t i = 0; i < writtenBefore; ++i) before[std::string(files[i].path)] = files[i].mode;
    EXPECT_EQ(filesUnder(std::string(PKITreeDir)), before);
  }
}

TEST(LayoutTest, EveryBytesFieldOfTheTaskIsDeliveredInOneFile) {
  const auto* descriptor = ::kestrune::MasterPKITask::descriptor();
  std::set<std::string> bytesFields;
  for (int i = 0; i < descriptor->field_count(); ++i) {
    if (descriptor->field(i)->type() == google::protobuf::FieldDescriptor::TYPE_BYTES) {
      bytesFields.insert(descriptor->field(i)->name());
    }
  }
  std::multiset<std::string> fields;
  for (const LayoutFile& file : LayoutFiles()) {
    if (!file.field.empty()) fields.emplace(file.field);
  }
  EXPECT_EQ(fields, std::multiset<std::string>(bytesFields.begin(), bytesFields.end()));
}

TEST(LayoutTest, FindAndNameInDir) {
  const LayoutFile* bundle = FindLayoutFile("mtls/mtls-ca-bundle.crt");
  ASSERT_NE(bundle, nullptr);
  EXPECT_EQ(bundle->kind, FileKind::kCABundle);
  EXPECT_EQ(NameInDir(*bundle), "mtls-ca-bundle.crt");
  const LayoutFile* etcdCA = FindLayoutFile("etcd/ca.crt");
  ASSERT_NE(etcdCA, nullptr);
  EXPECT_EQ(NameInDir(*etcdCA), "etcd/ca.crt");
  EXPECT_EQ(FindLayoutFile("ca.pem"), nullptr);
}

// ---- the operator's guide ----

// The cells of the tree table in docs/operations.md, one row per file.
std::vector<std::vector<std::string>> guideTreeTable() {
  std::ifstream guide(KESTRUNE_SOURCE_DIR "/docs/operations.md");
  std::vector<std::vector<std::string>> rows;
  bool inSection = false;
  for (std::string line; std::getline(guide, line);) {
    if (line.starts_with("## ")) inSection = line == "## The tree it writes";
    if (!inSection || !line.starts_with("|")) continue;
    std::vector<std::string> cells;
    std::istringstream row(line.substr(1));
    for (std::string cell; std::getline(row, cell, '|');) {
      const size_t first = cell.find_first_not_of(' ');
      cells.push_back(first == std::string::npos
                          ? ""
                          : cell.substr(first, cell.find_last_not_of(' ') - first + 1));
    }
    rows.push_back(cells);
  }
  return rows;
}

std::string code(std::string_view text) { return text.empty() ? "" : fmt::format("`{}`", text); }

std::string_view dueText(Due due) {
  switch (due) {
    case Due::kAlways:
      return "always";
    case Due::kNewTree:
      return "new tree";
    case Due::kMtlsPresent:
      return "mTLS";
    case Due::kClusterCADelivered:
      return "`mtls_cluster_ca_cert` not empty";
    case Due::kDeliveredWithClusterCA:
      return "it and `mtls_cluster_ca_cert` not empty";
  }
  return "";
}

TEST(LayoutTest, TheOperatorsGuideListsTheLayout) {
  const auto rows = guideTreeTable();
  ASSERT_EQ(rows.size(), LayoutFiles().size() + 2) << "a header, a rule and a row per file";
  EXPECT_THAT(rows[0],
              ::testing::ElementsAre("File", "Delivered field", "Expected common name", "Mode",
                                     "Written when", "Public key in", "Signed by"));
  for (size_t i = 0; i < LayoutFiles().size(); ++i) {
    const LayoutFile& file = LayoutFiles()[i];
    const std::vector<std::string>& row = rows[i + 2];
    SCOPED_TRACE(file.path);
    ASSERT_EQ(row.size(), 7U);
    EXPECT_EQ(row[0], code(file.path));
    // A derived file says what it is made of in words.
    if (file.source != nullptr) {
      EXPECT_EQ(row[1], code(file.field));
    }
    // Files that are not certificates say what they are: "(key)" and the like.
    if (file.kind == FileKind::kCert) {
      EXPECT_EQ(row[2], code(file.commonName));
    } else {
      EXPECT_TRUE(row[2].starts_with("(")) << row[2];
    }
    EXPECT_EQ(row[3], fmt::format("{:04o}", file.mode));
    EXPECT_EQ(row[4], dueText(file.due));
    EXPECT_EQ(row[5], code(file.publicKeyIn));
    EXPECT_EQ(row[6], code(file.signedBy));
  }
}

}  // namespace
}  // namespace kestrune::file
