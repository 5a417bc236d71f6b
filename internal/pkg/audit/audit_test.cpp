#include "internal/pkg/audit/audit.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/pkg/audit/audit_internal.h"
#include "testing/private_tree.h"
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

// On a full file system a record is either whole on its line or absent: the
// part of one that found room is cut off again, and the records written once
// there is room again are whole lines after the others.
TEST(AuditFullDiskTest, ARecordIsWholeOrAbsent) {
  constexpr size_t kPage = 4096;
  testing::MountSmallKubernetesTree(4 * kPage);
  const std::string path = "/etc/kubernetes/audit.log";
  const std::string room = "/etc/kubernetes/room";
  std::ofstream(room) << std::string(kPage, 'r');
  auto trail = Trail::Open(path);
  ASSERT_TRUE(trail) << trail.error().message();

  Record record = sampleRecord();
  ASSERT_NE(kPage % EncodeRecord(record).size(), 0U) << "a record must straddle a page";
  int written = 0;
  std::optional<errors::Error> failed;
  for (; written < 1000 && !failed; ++written) {
    record.TaskID = fmt::format("{:04}", written);
    if (auto appended = (*trail)->Append(record); !appended) failed = appended.error();
  }
  --written;
  ASSERT_TRUE(failed) << "the file system never filled up";
  EXPECT_EQ(failed->message(), fmt::format("write {}: no space left on device", path));
  EXPECT_FALSE((*trail)->Append(record));
  EXPECT_EQ(fs::file_size(path) % EncodeRecord(record).size(), 0U);

  fs::remove(room);
  record.TaskID = "after";
  ASSERT_TRUE((*trail)->Append(record));
  const std::vector<json> lines = readLines(path);  // every line parses whole
  ASSERT_EQ(lines.size(), static_cast<size_t>(written) + 1);
  EXPECT_EQ(lines[static_cast<size_t>(written) - 1]["task_id"], fmt::format("{:04}", written - 1));
  EXPECT_EQ(lines.back()["task_id"], "after");
  testing::ResetKubernetesTree();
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

// The trail is never written through a symbolic link at its path, whether
// the link points at a file or at nothing yet (which opening would create).
TEST_F(AuditTest, ASymbolicLinkAtThePathIsRefused) {
  std::ofstream(path("elsewhere")) << "not the trail\n";
  const struct {
    const char* name;
    const char* target;
  } cases[] = {{"link to a file", "elsewhere"}, {"dangling link", "created-through-the-link"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(path("audit.log"));
    fs::create_symlink(path(c.target), path("audit.log"));
    auto opened = Trail::Open(path("audit.log"));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message(),
              fmt::format("open {}: is a symbolic link", path("audit.log")));
  }
  EXPECT_FALSE(fs::exists(path("created-through-the-link")));

  fs::remove(path("audit.log"));
  auto trail = Trail::Open(path("audit.log"));
  ASSERT_TRUE(trail);
  fs::rename(path("audit.log"), path("audit.log.1"));
  fs::create_symlink(path("elsewhere"), path("audit.log"));
  auto reopened = (*trail)->Reopen();
  ASSERT_FALSE(reopened);
  EXPECT_EQ(reopened.error().message(),
            fmt::format("open {}: is a symbolic link", path("audit.log")));
  ASSERT_TRUE((*trail)->Append(sampleRecord()));  // still the old file
  EXPECT_EQ(readLines(path("audit.log.1")).size(), 1U);
  std::ifstream elsewhere(path("elsewhere"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(elsewhere), {}), "not the trail\n");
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

TEST_F(AuditTest, SummaryIsOneJsonLineWithItsCounts) {
  const auto first = std::chrono::system_clock::now();
  Summary summary{.First = first,
                  .Last = first + std::chrono::milliseconds(900),
                  .Peer = "ipv4:10.0.0.5",
                  .Client = ClientCertificate{"CN=dovrane", "ab01"},
                  .Count = 7,
                  .Results = {{"refused", 5}, {"malformed", 2}, {"cancelled", 0}}};
  const std::string line = EncodeSummary(summary);
  ASSERT_TRUE(line.ends_with("}\n"));
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  const json record = json::parse(line);
  EXPECT_EQ(record["peer"], "ipv4:10.0.0.5");
  EXPECT_EQ(record["client_subject"], "CN=dovrane");
  EXPECT_EQ(record["client_sha256"], "ab01");
  EXPECT_EQ(record["result"], "summary");
  EXPECT_EQ(record["count"], 7);
  EXPECT_EQ(record["results"], json::parse(R"({"refused":5,"malformed":2})"));
  EXPECT_LT(record["ts"].get<std::string>(), record["last_ts"].get<std::string>());
  EXPECT_EQ(record.size(), 8u);

  summary.Client.reset();
  const json clear_text = json::parse(EncodeSummary(summary));
  EXPECT_FALSE(clear_text.contains("client_subject"));
  EXPECT_FALSE(clear_text.contains("client_sha256"));
}

TEST(PeerAddressTest, DropsThePortOfAnIPAddressAndDecodesIt) {
  const struct {
    const char* peer;
    const char* address;
  } cases[] = {
      {"ipv4:10.0.0.5:41234", "ipv4:10.0.0.5"},
      {"ipv6:[::1]:41234", "ipv6:[::1]"},
      {"ipv6:%5B::1%5D:41234", "ipv6:[::1]"},
      {"ipv6:[fe80::1%25eth0]:5", "ipv6:[fe80::1%eth0]"},
      {"ipv4:10.0.0.5", "ipv4:10.0.0.5"},
      {"unix:/run/kestrune.sock", "unix:/run/kestrune.sock"},
      {"ipv4:", "ipv4:"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(PeerAddress(c.peer), c.address) << c.peer;
}

// A record of a request that changed nothing, from `peer`.
Record refusal(std::string peer, std::optional<ClientCertificate> client = std::nullopt,
               std::string result = "refused") {
  return {.Time = std::chrono::system_clock::now(),
          .Peer = std::move(peer),
          .Client = std::move(client),
          .Result = std::move(result)};
}

// How many of `records` the thinning lets through whole in `second`.
int admitted(Thinning& thinning, const std::vector<Record>& records, int64_t second) {
  int whole = 0;
  for (const Record& record : records) whole += thinning.Admit(record, second) ? 1 : 0;
  return whole;
}

TEST(ThinningTest, AFewWholeRecordsPerPeerAndSecondAndOneSummaryForTheRest) {
  Thinning thinning;
  const std::vector<Record> one_peer(10, refusal("ipv4:10.0.0.5:40000"));
  EXPECT_EQ(admitted(thinning, one_peer, 100), kWholeRecordsPerPeerSecond);
  // Another port of the same address is the same peer; another address is not.
  EXPECT_FALSE(thinning.Admit(refusal("ipv4:10.0.0.5:40001", std::nullopt, "malformed"), 100));
  EXPECT_TRUE(thinning.Admit(refusal("ipv4:10.0.0.6:40000"), 100));
  EXPECT_TRUE(thinning.Pending());
  EXPECT_THAT(thinning.TakeBefore(100), ::testing::IsEmpty());  // the second goes on

  // The next second: whole records again, and the last second's summary.
  EXPECT_EQ(admitted(thinning, one_peer, 101), kWholeRecordsPerPeerSecond);
  const std::vector<Summary> ended = thinning.TakeBefore(101);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].Peer, "ipv4:10.0.0.5");
  EXPECT_FALSE(ended[0].Client);
  EXPECT_EQ(ended[0].Count, 10 - kWholeRecordsPerPeerSecond + 1);
  EXPECT_EQ(ended[0].Results, (std::map<std::string, long>{
                                  {"malformed", 1}, {"refused", 10 - kWholeRecordsPerPeerSecond}}));
  EXPECT_LE(ended[0].First, ended[0].Last);

  const std::vector<Summary> later = thinning.TakeBefore(102);
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0].Count, 10 - kWholeRecordsPerPeerSecond);
  EXPECT_FALSE(thinning.Pending());
}

TEST(ThinningTest, UnderMutualTLSThePeerIsTheClientCertificate) {
  Thinning thinning;
  const ClientCertificate dovrane{"CN=dovrane", "aa"};
  const ClientCertificate other{"CN=other", "bb"};
  std::vector<Record> records;
  // One certificate from many addresses is one peer.
  for (int i = 0; i < 10; ++i)
    records.push_back(refusal(fmt::format("ipv4:10.0.0.{}:1", i), dovrane));
  EXPECT_EQ(admitted(thinning, records, 7), kWholeRecordsPerPeerSecond);
  // Another certificate from the same address is another.
  EXPECT_TRUE(thinning.Admit(refusal("ipv4:10.0.0.0:1", other), 7));
  const std::vector<Summary> ended = thinning.TakeBefore(8);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].Client->SHA256, "aa");
  EXPECT_EQ(ended[0].Peer, fmt::format("ipv4:10.0.0.{}", kWholeRecordsPerPeerSecond));
  EXPECT_EQ(ended[0].Count, 10 - kWholeRecordsPerPeerSecond);
}

TEST(ThinningTest, PeersBeyondTheTableShareOneSummaryAndNoWholeRecord) {
  Thinning thinning;
  for (size_t i = 0; i < kMaxPeersPerSecond; ++i) {
    ASSERT_TRUE(thinning.Admit(refusal(fmt::format("ipv6:[::{:x}]:1", i)), 1)) << i;
  }
  EXPECT_FALSE(thinning.Admit(refusal("ipv4:10.9.9.9:1"), 1));
  EXPECT_FALSE(thinning.Admit(refusal("ipv4:10.9.9.8:1", ClientCertificate{"CN=x", "cc"}), 1));
  const std::vector<Summary> ended = thinning.TakeBefore(2);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].Peer, "*");
  EXPECT_FALSE(ended[0].Client);
  EXPECT_EQ(ended[0].Count, 2);
}

// The trail's lines whose "result" is `result`.
std::vector<json> linesOf(const std::string& path, const std::string& result) {
  std::vector<json> found;
  for (const json& line : readLines(path)) {
    if (line["result"] == result) found.push_back(line);
  }
  return found;
}

TEST_F(AuditTest, RecorderWritesEachSecondsSummaryOnceTheSecondIsOver) {
  auto trail = Trail::Open(path("audit.log"));
  ASSERT_TRUE(trail);
  int failures = 0;
  {
    Recorder recorder(**trail, [&](const errors::Error&) { ++failures; });
    constexpr int kRefusals = 50;
    for (int i = 0; i < kRefusals; ++i) {
      ASSERT_TRUE(recorder.AppendThinned(refusal("ipv4:10.0.0.5:40000")));
    }
    Record written = sampleRecord();
    written.Result = "written";
    ASSERT_TRUE(recorder.Append(written));  // whole, whatever came before

    // The refusals straddle at most one boundary between seconds.
    const auto accounted = [&] {
      long total = 0;
      for (const json& line : readLines(path("audit.log"))) total += line.value("count", 1L);
      return total;
    };
    for (int i = 0; i < 100 && accounted() != kRefusals + 1; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(accounted(), kRefusals + 1);
    EXPECT_LE(linesOf(path("audit.log"), "refused").size(), 2u * kWholeRecordsPerPeerSecond);
    EXPECT_LE(linesOf(path("audit.log"), "summary").size(), 2u);
    EXPECT_EQ(linesOf(path("audit.log"), "written").size(), 1u);

    // Stopping writes the summary of the second in progress.
    for (int i = 0; i < 10; ++i) (void)recorder.AppendThinned(refusal("ipv4:10.0.0.7:1"));
  }
  const std::vector<json> lines = readLines(path("audit.log"));
  long from_seventh = 0;
  for (const json& line : lines) {
    if (line["peer"].get<std::string>().starts_with("ipv4:10.0.0.7")) {
      from_seventh += line.value("count", 1L);
    }
  }
  EXPECT_EQ(from_seventh, 10);
  EXPECT_EQ(failures, 0);
}

TEST_F(AuditTest, RecorderHandsASummaryItCouldNotWriteToItsHandler) {
  auto full = Trail::Open("/dev/full");
  ASSERT_TRUE(full);
  std::vector<std::string> failures;
  {
    Recorder recorder(**full,
                      [&](const errors::Error& error) { failures.push_back(error.message()); });
    // The first ones are whole records, which fail at once, to the caller.
    for (int i = 0; i < kWholeRecordsPerPeerSecond; ++i) {
      EXPECT_FALSE(recorder.AppendThinned(refusal("ipv4:10.0.0.5:1")));
    }
    for (int i = 0; i < 20; ++i) (void)recorder.AppendThinned(refusal("ipv4:10.0.0.5:1"));
  }
  EXPECT_THAT(failures, ::testing::Contains("write /dev/full: no space left on device"));
}

}  // namespace
}  // namespace kestrune::audit
