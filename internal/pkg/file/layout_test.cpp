/*
 * Checks the layout table against what has to agree with it: the path helper, the protobuf task
 * message and the table in the operator's guide. The message is read by reflection and the guide
 * is parsed from the source tree, so a change to one side alone fails here. The guide's rows are
 * compared in write order, which means that moving a row of the layout also means moving it in the
 * guide.
 */
#include "internal/pkg/file/layout.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "pkg/kestrune/kestrune.pb.h"

namespace kestrune::file {
namespace {

TEST(PathToFileInMTLSDirTest, JoinsAndCleans) {
  // "a//b/./c.crt" loses its empty and "." elements, while "../ca.crt" takes back the "mtls"
  // element and lands in the PKI directory.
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
    // Two routes must give one path: the bare name through the helper, and the tree's directory
    // followed by the row's path.
    EXPECT_EQ(PathToFileInMTLSDir(name), fmt::format("{}/{}", PKITreeDir, file->path)) << name;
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
  // A multiset keeps duplicates, so a field delivered in two files shows up as a difference; a
  // plain set would hide it. Derived files have no field and are left out.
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
  // Only "mtls/" is cut off; "etcd/" stays, because the PKI directory's helper takes names with a
  // subdirectory.
  EXPECT_EQ(NameInDir(*etcdCA), "etcd/ca.crt");
  EXPECT_EQ(FindLayoutFile("ca.pem"), nullptr);
}

// ---- the operator's guide ----

// The cells of the tree table in docs/operations.md, one row per file.
std::vector<std::vector<std::string>> guideTreeTable() {
  // If the guide cannot be opened, the loop never runs and the caller's row count fails.
  std::ifstream guide(KESTRUNE_SOURCE_DIR "/docs/operations.md");
  std::vector<std::vector<std::string>> rows;
  bool inSection = false;
  for (std::string line; std::getline(guide, line);) {
    // The next "## " heading ends the section. A "### " heading does not, as its third character
    // is not a space.
    if (line.starts_with("## ")) inSection = line == "## The tree it writes";
    if (!inSection || !line.starts_with("|")) continue;
    std::vector<std::string> cells;
    // Dropping the leading bar avoids an empty first cell, and a bar that ends the line adds none:
    // "| a | b |" gives "a" and "b".
    std::istringstream row(line.substr(1));
    for (std::string cell; std::getline(row, cell, '|');) {
      // Trims the spaces around a cell. A cell of spaces alone has no first character to start
      // from and becomes empty.
      const size_t first = cell.find_first_not_of(' ');
      cells.push_back(first == std::string::npos
                          ? ""
                          : cell.substr(first, cell.find_last_not_of(' ') - first + 1));
    }
    rows.push_back(cells);
  }
  return rows;
}

// An empty value stays empty instead of becoming a pair of backticks, to match a blank cell.
std::string code(std::string_view text) { return text.empty() ? "" : fmt::format("`{}`", text); }

// These are the guide's own words for each condition, so rewording one means changing both places.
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
  // This must stop the test, since the rows are indexed below: 44 files need 46 rows.
  ASSERT_EQ(rows.size(), LayoutFiles().size() + 2) << "a header, a rule and a row per file";
  EXPECT_THAT(rows[0],
              ::testing::ElementsAre("File", "Delivered field", "Expected common name", "Mode",
                                     "Written when", "Public key in", "Signed by"));
  for (size_t i = 0; i < LayoutFiles().size(); ++i) {
    const LayoutFile& file = LayoutFiles()[i];
    // Skips the header and the rule, so the first file is compared with rows[2].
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
    // Modes are written as four octal digits, so 0600 reads "0600".
    EXPECT_EQ(row[3], fmt::format("{:04o}", file.mode));
    EXPECT_EQ(row[4], dueText(file.due));
    EXPECT_EQ(row[5], code(file.publicKeyIn));
    EXPECT_EQ(row[6], code(file.signedBy));
  }
}

}  // namespace
}  // namespace kestrune::file
