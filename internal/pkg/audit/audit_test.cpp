#include "internal/pkg/audit/audit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/testpki.h"

namespace kestrune::audit {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

class AuditTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "audit_test.XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  fs::path dir_;
};

std::vector<json> readLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<json> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
  return lines;
}

Record sampleRecord() {
  return {
      .Time = std::chrono::system_clock::now(),
      .TaskID = "task \"7\"\n",
      .Peer = "ipv4:127.0.0.1:40000",
      .Client = ClientCertificate{"CN=dovrane", "ab01"},
      .NewPKITree = true,
      .Result = "refused",
      .Error = "unable to write PKI tree on the filesystem: error checking cert",
      .Files = {{"/etc/kubernetes/pki/ca.crt", "aa", "bb"},
                {"/etc/kubernetes/pki/ca.key", "cc", "cc"},
                {"/etc/kubernetes/pki/sa.key", std::nullopt, "dd"}},
      .Restarts = {{"a.service", std::nullopt}, {"b.service", "failed to restart b.service: x"}},
  };
}

TEST_F(AuditTest, RecordIsOneJsonLineWithEveryField) {
  const std::string line = EncodeRecord(sampleRecord());
  ASSERT_TRUE(line.ends_with("}\n"));
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  const json record = json::parse(line);
  EXPECT_THAT(
      record["ts"].get<std::string>(),
      ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}\\.[0-9]{3}(Z|[+-][0-9]{4})"));
  EXPECT_EQ(record["task_id"], "task \"7\"\n");
  EXPECT_EQ(record["peer"], "ipv4:127.0.0.1:40000");
  EXPECT_EQ(record["client_subject"], "CN=dovrane");
  EXPECT_EQ(record["client_sha256"], "ab01");
  EXPECT_EQ(record["new_pki_tree"], true);
  EXPECT_EQ(record["result"], "refused");
  EXPECT_EQ(record["error"], "unable to write PKI tree on the filesystem: error checking cert");
  const json want_files = json::parse(R"([
    {"path":"/etc/kubernetes/pki/ca.crt","old_sha256":"aa","new_sha256":"bb","changed":true},
    {"path":"/etc/kubernetes/pki/ca.key","old_sha256":"cc","new_sha256":"cc","changed":false},
    {"path":"/etc/kubernetes/pki/sa.key","new_sha256":"dd","changed":true}])");
  EXPECT_EQ(record["files"], want_files);
  const json want_restarts = json::parse(R"([
    {"unit":"a.service","outcome":"success"},
    {"unit":"b.service","outcome":"failure","error":"failed to restart b.service: x"}])");
  EXPECT_EQ(record["restarts"], want_restarts);
}

TEST_F(AuditTest, AbsentValuesLeaveTheirMembersOut) {
  const json record = json::parse(EncodeRecord({.Result = "malformed"}));
  for (const char* key : {"client_subject", "client_sha256", "error"}) {
    EXPECT_FALSE(record.contains(key)) << key;
  }
  EXPECT_EQ(record["task_id"], "");
  EXPECT_EQ(record["files"], json::array());
  EXPECT_EQ(record["restarts"], json::array());
}

TEST_F(AuditTest, AppendsDurableLinesAndReopensAfterARename) {
  ::umask(022);
  auto trail = Trail::Open(path("audit.log"));
  ASSERT_TRUE(trail) << trail.error().message();
  EXPECT_EQ(fs::status(path("audit.log")).permissions(), fs::perms(0640));
  std::ofstream(path("audit.log"), std::ios::app) << "";  // an existing file is appended to

  Record record = sampleRecord();
  record.TaskID = "1";
  ASSERT_TRUE((*trail)->Append(record));
  fs::rename(path("audit.log"), path("audit.log.1"));
  record.TaskID = "2";
  ASSERT_TRUE((*trail)->Append(record));  // still the renamed file
  ASSERT_TRUE((*trail)->Reopen());
  record.TaskID = "3";
  ASSERT_TRUE((*trail)->Append(record));

  const auto ids = [](const std::vector<json>& lines) {
    std::vector<std::string> out;
    for (const json& line : lines) out.push_back(line["task_id"]);
    return out;
  };
  EXPECT_EQ(ids(readLines(path("audit.log.1"))), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(ids(readLines(path("audit.log"))), (std::vector<std::string>{"3"}));
}

TEST_F(AuditTest, LinesFromManyThreadsWithReopensNeverSplit) {
  auto trail = Trail::Open(path("audit.log"));
  ASSERT_TRUE(trail);
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&trail, t] {
      Record record = sampleRecord();
      for (int i = 0; i < 25; ++i) {
        record.TaskID = std::to_string(t * 100 + i);
        ASSERT_TRUE((*trail)->Append(record));
      }
    });
  }
  for (int r = 0; r < 5; ++r) {
    fs::rename(path("audit.log"), path(fmt::format("audit.log.{}", r)));
    ASSERT_TRUE((*trail)->Reopen());
  }
  for (auto& writer : writers) writer.join();
  size_t total = 0;
  for (const auto& entry : fs::directory_iterator(dir_)) {
    total += readLines(entry.path()).size();  // each line parses whole
  }
  EXPECT_EQ(total, 100u);
}

TEST_F(AuditTest, OpenAndReopenFailuresNameThePath) {
  auto missing = Trail::Open(path("no/such/audit.log"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            fmt::format("open {}: no such file or directory", path("no/such/audit.log")));

  auto trail = Trail::Open(path("audit.log"));
  ASSERT_TRUE(trail);
  fs::remove(path("audit.log"));
  fs::create_directory(path("audit.log"));
  auto reopened = (*trail)->Reopen();
  ASSERT_FALSE(reopened);
  EXPECT_THAT(reopened.error().message(), ::testing::HasSubstr(path("audit.log")));
  EXPECT_TRUE((*trail)->Append(sampleRecord()));  // the old file is still written
}

TEST_F(AuditTest, FileSHA256IsTheDigestOfTheContents) {
  std::ofstream(path("f")) << "abc";
  EXPECT_EQ(FileSHA256(path("f")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(FileSHA256(path("missing")), std::nullopt);
  EXPECT_EQ(FileSHA256(dir_.string()), std::nullopt);
}

TEST_F(AuditTest, DescribeCertificateGivesSubjectAndFingerprint) {
  const testing::KeyPair ca = testing::NewCA("mtls-cluster-ca");
  const auto described = DescribeCertificate(ca.cert_pem);
  ASSERT_TRUE(described);
  EXPECT_EQ(described->Subject, "CN=mtls-cluster-ca");
  EXPECT_THAT(described->SHA256, ::testing::MatchesRegex("[0-9a-f]{64}"));
  EXPECT_FALSE(DescribeCertificate("not a certificate"));
  EXPECT_FALSE(DescribeCertificate(ca.key_pem));
}

}  // namespace
}  // namespace kestrune::audit
