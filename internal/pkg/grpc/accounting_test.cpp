// Every call counted in the metrics and recorded in the audit trail.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/pkg/grpc/server.h"
#include "internal/pkg/grpc/server_internal.h"
#include "internal/pkg/grpc/test_server.h"
#include "internal/pkg/restart/restart.h"
#include "testing/private_tree.h"
#include "testing/testpki_task.h"

namespace kestrune::grpc {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using kestrune::testing::TestTree;
using kestrune::testing::ToMasterPKITask;
using ::testing::HasSubstr;

using Task = ::kestrune::MasterPKITask;

// Parses the trail as one JSON document per line; a line that is not JSON throws and so fails the
// test.
std::vector<json> auditLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<json> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
  return lines;
}

// Runs real deliveries against a test server that shares one metrics registry and one audit file
// with the test. The tree and the fake systemctl are reset before each test and the audit file is
// deleted after it, so counts and line numbers start from nothing.
class AccountingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kestrune::testing::ResetKubernetesTree();
    testing::Systemctl().Reset();
  }
  void TearDown() override { fs::remove(audit_path_); }

  ::grpc::Status Call(const Task& task) {
    ::grpc::ClientContext context;
    ::kestrune::MasterPKIResponse response;
    return server_.kestrune().MasterPKICall(&context, task, &response);
  }

  // Finds a series by its full name and labels in the text exposition. The leading newline and
  // trailing space keep a longer name from matching, and the 2 added to the offset skips those two
  // characters. An absent series gives -1, so an expected 0 proves that the series is exposed.
  double Sample(const std::string& series) const {
    const std::string text = metrics_.Text();
    const size_t at = text.find("\n" + series + " ");
    return at == std::string::npos ? -1 : std::stod(text.substr(at + series.size() + 2));
  }

  const std::string audit_path_ = kestrune::testing::ScratchDir() + "/audit.log";
  metrics::Metrics metrics_{restart::Units, "/etc/kubernetes/pki"};
  std::unique_ptr<audit::Trail> trail_ = audit::Trail::Open(audit_path_).value();
  // Declared last because it holds pointers to the metrics and the trail: members are destroyed in
  // reverse order, so the server goes first.
  testing::TestServer server_{{.Metrics = &metrics_, .Audit = trail_.get()}};
};

// Makes five calls with five different results, then checks the counters and the five audit lines.
// The calls build on each other: each meets the tree that the ones before it left.
TEST_F(AccountingTest, EveryResultIsCountedAndRecorded) {
  // Written, with one of the three restarts failing.
  testing::Systemctl().ExitWith(3, "zv-master-health.service");
  Task written = ToMasterPKITask(TestTree(0), /*newPKITree=*/true, /*withMtls=*/true);
  written.set_task_id("written");
  ASSERT_TRUE(Call(written).ok());
  std::map<std::string, std::optional<std::string>> installed;
  // Hashed now, because the later calls replace some of these files.
  for (const std::string& path : file::DueFiles(getWritePKITreeOpts(written))) {
    installed[path] = audit::FileSHA256(path);
  }
  const std::string installed_ca = installed.at("/etc/kubernetes/pki/ca.crt").value();

  // Refused by a check: the proxy certificate carries another name.
  Task refused = ToMasterPKITask(TestTree(1), /*newPKITree=*/true, /*withMtls=*/false);
  refused.set_task_id("refused");
  refused.set_proxy_cert(refused.scheduler_cert());
  const ::grpc::Status refused_status = Call(refused);
  ASSERT_FALSE(refused_status.ok());

  // Failed writing: a plain file where the etcd directory belongs.
  fs::remove_all("/etc/kubernetes/pki/etcd");
  std::ofstream("/etc/kubernetes/pki/etcd") << "";
  // Without a new tree ca.crt is not due, so this call's list of files begins at apiserver.crt.
  Task failed = ToMasterPKITask(TestTree(2), /*newPKITree=*/false, /*withMtls=*/false);
  failed.set_task_id("failed");
  const ::grpc::Status failed_status = Call(failed);
  ASSERT_FALSE(failed_status.ok());

  // Cancelled before the check.
  server_.gate().Arm();
  ::grpc::ClientContext context;
  std::thread call([&] {
    ::kestrune::MasterPKIResponse response;
    // Sends the first task again, so the cancelled record carries the task id "written" too.
    server_.kestrune().MasterPKICall(&context, written, &response);
  });
  // The helper is given the thread as well: nothing here joins it, and destroying a joinable
  // std::thread would end the process.
  server_.CancelHeldCall(&context, &call);

  // Not a MasterPKITask at all.
  const ::grpc::Status malformed_status =
      server_.RawCall("/kestrune.Kestrune/MasterPKICall", "\xff\xff");
  EXPECT_FALSE(malformed_status.ok());

  for (const char* result : {"written", "refused", "write_failed", "cancelled", "malformed"}) {
    EXPECT_EQ(Sample(fmt::format("kestrune_deliveries_total{{result=\"{}\"}}", result)), 1)
        << result;
  }
  // The duration is observed for every result, so the cancelled and malformed calls count as well.
  EXPECT_EQ(Sample("kestrune_delivery_duration_seconds_count"), 5);
  EXPECT_GT(Sample("kestrune_last_successful_delivery_timestamp_seconds"), 0);
  // Only the first call both carried the mTLS files and was written, so each unit was restarted
  // once.
  EXPECT_EQ(
      Sample("kestrune_unit_restarts_total{outcome=\"success\",unit=\"zv-master-adm.service\"}"),
      1);
  EXPECT_EQ(
      Sample("kestrune_unit_restarts_total{outcome=\"failure\",unit=\"zv-master-health.service\"}"),
      1);
  // The success series of the failing unit must be present at zero; a missing one would read as
  // -1.
  EXPECT_EQ(
      Sample("kestrune_unit_restarts_total{outcome=\"success\",unit=\"zv-master-health.service\"}"),
      0);

  const std::vector<json> lines = auditLines(audit_path_);
  // Stops the test here if a record is missing, since the checks below index the lines by call
  // order.
  ASSERT_EQ(lines.size(), 5U);
  std::vector<std::string> results;
  for (const json& line : lines) {
    results.push_back(line["result"]);
    // The client's port varies, so only the address and the colon are compared.
    EXPECT_THAT(line["peer"].get<std::string>(), HasSubstr("127.0.0.1:"));
    EXPECT_FALSE(line.contains("client_subject"));  // clear text
  }
  EXPECT_EQ(results, (std::vector<std::string>{"written", "refused", "write_failed", "cancelled",
                                               "malformed"}));

  const json& first = lines[0];
  EXPECT_EQ(first["task_id"], "written");
  EXPECT_EQ(first["new_pki_tree"], true);
  EXPECT_FALSE(first.contains("error"));
  ASSERT_EQ(first["files"].size(), file::DueFiles(getWritePKITreeOpts(written)).size());
  for (const json& file : first["files"]) {
    EXPECT_FALSE(file.contains("old_sha256")) << file;  // a fresh tree
    EXPECT_EQ(file["new_sha256"], installed.at(file["path"]).value()) << file;
    EXPECT_EQ(file["changed"], true);
  }
  EXPECT_EQ(first["files"][0]["path"], "/etc/kubernetes/pki/ca.crt");
  EXPECT_EQ(first["restarts"], json::parse(R"([
    {"unit":"zv-master-adm.service","outcome":"success"},
    {"unit":"zv-master-health.service","outcome":"failure",
     "error":"failed to restart zv-master-health.service: exit status 3"},
    {"unit":"zv-registry-adm.service","outcome":"success"}])"));

  // Refused at the proxy certificate: the files before it were replaced, it
  // and every due file after it were not; all are listed.
  const json& second = lines[1];
  EXPECT_EQ(second["error"], refused_status.error_message());
  EXPECT_EQ(second["restarts"], json::array());
  ASSERT_EQ(second["files"].size(), file::DueFiles(getWritePKITreeOpts(refused)).size());
  // The old hash is the one the first call installed, which shows that it is taken before the
  // write.
  EXPECT_EQ(second["files"][0]["old_sha256"], installed_ca);
  // Cleared on reaching proxy.crt and before the comparison, so the refused file itself is
  // expected unchanged, like those after it.
  bool before_proxy = true;
  for (const json& file : second["files"]) {
    if (file["path"] == "/etc/kubernetes/pki/proxy.crt") before_proxy = false;
    EXPECT_EQ(file["changed"], before_proxy) << file;
  }
  // Still true if proxy.crt was never listed, in which case the loop would have proved too little.
  EXPECT_FALSE(before_proxy);

  // Failed writing: the files before the etcd ones were replaced.
  const json& third = lines[2];
  EXPECT_EQ(third["error"], failed_status.error_message());
  EXPECT_EQ(third["files"][0]["path"], "/etc/kubernetes/pki/apiserver.crt");
  EXPECT_EQ(third["files"][0]["changed"], true);

  // A cancelled call was decoded, so its task id is known, but it returns before the due files are
  // hashed.
  EXPECT_EQ(lines[3]["task_id"], "written");
  EXPECT_EQ(lines[3]["files"], json::array());
  // A malformed request is accounted with the default task, so no id is recorded.
  EXPECT_EQ(lines[4]["task_id"], "");
  EXPECT_THAT(malformed_status.error_message(),
              ::testing::StartsWith("grpc: error unmarshalling request: "));
  EXPECT_EQ(lines[4]["error"], malformed_status.error_message());

  // The trail may hold paths and hashes but no PEM contents, whichever way a call ended.
  std::string text;
  for (const json& line : lines) text += line.dump();
  for (const char* marker : {"PRIVATE KEY", "BEGIN CERTIFICATE"}) {
    EXPECT_THAT(text, ::testing::Not(HasSubstr(marker)));
  }
}

// A record keeps its list of files unless the call changed no file and did
// not write the tree.
TEST_F(AccountingTest, OnlyARequestThatChangedNothingLosesItsFileList) {
  const Task tree = ToMasterPKITask(TestTree(0), /*newPKITree=*/true, /*withMtls=*/false);
  Task same_refused = tree;  // refused at the proxy certificate, the files before it unchanged
  same_refused.set_proxy_cert(tree.scheduler_cert());
  Task other_refused = ToMasterPKITask(TestTree(1), /*newPKITree=*/true, /*withMtls=*/false);
  other_refused.set_proxy_cert(other_refused.scheduler_cert());
  const size_t due = file::DueFiles(getWritePKITreeOpts(tree)).size();
  // The order matters, as each case runs on the tree left by the previous one. Sending the same
  // tree again changes no hash but keeps its list because the result is "written". The first proxy
  // refusal rewrites equal bytes, so old and new hashes agree and the list is dropped; the second
  // puts files of tree 1 over tree 0, so the whole list stays, unchanged files included.
  const struct {
    const char* name;
    // A reference, so every task in the table must outlive it: they are locals above or the static
    // default instance.
    const Task& task;
    const char* result;
    size_t files;
  } cases[] = {
      {"a new tree", tree, "written", due},
      {"the same tree again", tree, "written", due},
      {"an empty task", Task::default_instance(), "refused", 0},
      {"refused, nothing changed before", same_refused, "refused", 0},
      {"refused after changing files", other_refused, "refused", due},
  };
  // The statuses differ by case and are ignored here; the audit records are what is judged.
  for (const auto& c : cases) (void)Call(c.task);
  const std::vector<json> lines = auditLines(audit_path_);
  // A record without its file list still takes a line of its own, so five calls give five lines.
  ASSERT_EQ(lines.size(), std::size(cases));
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(lines[i]["result"], cases[i].result);
    EXPECT_EQ(lines[i]["files"].size(), cases[i].files);
  }
}

TEST_F(AccountingTest, AFailedAuditWriteIsLoggedAndCountedAndFailsNothing) {
  // Writes to the full device fail with ENOSPC.
  auto full = audit::Trail::Open("/dev/full");
  // Opening the device succeeds; only the writes to it fail.
  ASSERT_TRUE(full);
  // A second server on the fixture's metrics. The fixture's own server gets no call in this test,
  // so the counts below come from this one alone.
  testing::TestServer server({.Metrics = &metrics_, .Audit = full->get()});
  ::grpc::ClientContext context;
  ::kestrune::MasterPKIResponse response;
  const Task task = ToMasterPKITask(TestTree(0), /*newPKITree=*/true, /*withMtls=*/false);
  ASSERT_TRUE(server.kestrune().MasterPKICall(&context, task, &response).ok());
  EXPECT_EQ(response.code(), 0U);
  EXPECT_EQ(Sample("kestrune_audit_write_failures_total"), 1);
  EXPECT_EQ(Sample("kestrune_deliveries_total{result=\"written\"}"), 1);
  bool logged = false;
  for (const testing::LogLine& line : server.Log()) {
    if (line.msg == "failed to write audit record") {
      logged = true;
      EXPECT_EQ(line.error, "write /dev/full: no space left on device");
    }
  }
  // Needed because the loop passes without checking anything when no such line was logged.
  EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace kestrune::grpc
