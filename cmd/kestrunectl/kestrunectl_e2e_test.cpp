// kestrunectl against the real daemon, started as systemd would start it:
// with NOTIFY_SOCKET set (a datagram socket bound here) and a fake systemctl
// first on PATH. Runs in the private /etc/kubernetes of the test main.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "cmd/kestrunectl/client.h"
#include "cmd/kestrunectl/ctl_testing.h"
#include "cmd/kestrunectl/status.h"
#include "internal/pkg/file/layout.h"
#include "testing/daemon_fixture.h"
#include "testing/files.h"
#include "testing/testpki_tree.h"

namespace kestrune::ctl {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::ReadFile;

// The complete test tree with mTLS material, laid out like
// /etc/kubernetes/pki: every file a delivery carries, with its mode.
void writeTree(const fs::path& dir) {
  for (const file::LayoutFile& file : file::LayoutFiles()) {
    if (file.source == nullptr) continue;
    WriteFile(dir / file.path, testing::TestTree().Document(file.path));
    fs::permissions(dir / file.path, fs::perms(file.mode));
  }
}

// The certificate and key of the test tree's mTLS document pair `name`.
testing::KeyPair mtlsPair(const std::string& name) {
  return {testing::TestTree().Document("mtls/" + name + ".crt"),
          testing::TestTree().Document("mtls/" + name + ".key")};
}

class EndToEndTest : public testing::DaemonTest {};

TEST_F(EndToEndTest, ProbeDeliverAndServeMutualTLSAfterARestart) {
  const fs::path scratch = Dir();
  const fs::path tree = scratch / "tree";
  writeTree(tree);

  auto daemon = std::make_unique<testing::Daemon>(
      testing::DaemonOpts{.dir = scratch / "daemon", .debug = true, .notify = true});
  ASSERT_EQ(daemon->NextNotification(), "READY=1") << daemon->Diagnostics();
  const auto deliverAndCheck = [&] {
    // READY=1 comes once the port accepts connections.
    RunResult health = RunCtl({"health", "--addr", daemon->address()});
    EXPECT_EQ(health.exit_code, kExitOK) << health.err << daemon->Diagnostics();
    EXPECT_EQ(health.out, "status: SERVING\n");

    RunResult deliver = RunCtl({"deliver", "--addr", daemon->address(), "--from", tree.string(),
                                "--new-tree", "--task-id", "e2e-1"});
    EXPECT_EQ(deliver.exit_code, kExitOK) << deliver.err << daemon->Diagnostics();
    EXPECT_EQ(deliver.out, "task_id: e2e-1\ncode: 0\nmessage: PKI tree is successfully written\n");
    EXPECT_EQ(ReadFile("/etc/kubernetes/pki/etcd/peer.crt"), ReadFile(tree / "etcd/peer.crt"));
    EXPECT_EQ(fs::status("/etc/kubernetes/pki/sa.pub").permissions(), fs::perms(0600));
    EXPECT_EQ(Systemctl().Calls(),
              (std::vector<std::vector<std::string>>{{"restart", "zv-master-adm.service"},
                                                     {"restart", "zv-master-health.service"},
                                                     {"restart", "zv-registry-adm.service"}}));

    // The installed tree is whole: check and status agree, the daemon did not warn.
    RunResult check = RunCtl({"check"});
    EXPECT_EQ(check.exit_code, kCheckOK) << check.out;
    EXPECT_EQ(check.out, "OK: /etc/kubernetes/pki: 44 files checked, no problems\n");
    RunResult described = RunCtl({"status", "-o", "json"});
    EXPECT_EQ(described.exit_code, kExitOK) << described.err;
    EXPECT_THAT(described.out, HasSubstr("\"status\": \"ok\""));
    EXPECT_THAT(daemon->Log(), Not(HasSubstr("installed PKI tree has problems")));

    // Swapped keys pass the daemon's checks: it writes them, says so, and
    // warns; check finds them.
    fs::path swapped = scratch / "swapped";
    fs::copy(tree, swapped, fs::copy_options::recursive);
    fs::copy_file(tree / "scheduler.key", swapped / "proxy.key",
                  fs::copy_options::overwrite_existing);
    fs::copy_file(tree / "proxy.key", swapped / "scheduler.key",
                  fs::copy_options::overwrite_existing);
    deliver = RunCtl({"deliver", "--addr", daemon->address(), "--from", swapped.string()});
    EXPECT_EQ(deliver.exit_code, kExitOK) << deliver.err;
    EXPECT_THAT(daemon->Log(), HasSubstr("\"msg\":\"installed PKI tree has problems\""));
    EXPECT_THAT(daemon->Log(), HasSubstr("\"problems\":[\"scheduler.key: key-mismatch\","
                                         "\"proxy.key: key-mismatch\"]"));
    check = RunCtl({"check", "--dir", "/etc/kubernetes/pki"});
    EXPECT_EQ(check.exit_code, kCheckCritical);
    EXPECT_EQ(check.out,
              "CRITICAL: scheduler.key: key-mismatch: its public half is not the one in "
              "scheduler.crt\nCRITICAL: proxy.key: key-mismatch: its public half is not the one "
              "in proxy.crt\n");

    fs::path wrong = scratch / "wrong";
    fs::copy(tree, wrong, fs::copy_options::recursive);
    fs::copy_file(tree / "scheduler.crt", wrong / "proxy.crt",
                  fs::copy_options::overwrite_existing);
    deliver = RunCtl({"deliver", "--addr", daemon->address(), "--from", wrong.string()});
    EXPECT_EQ(deliver.exit_code, kExitRPC);
    EXPECT_EQ(deliver.err,
              "error: delivery failed: UNKNOWN: unable to write PKI tree on the filesystem: got "
              "invalid CN for /etc/kubernetes/pki/proxy.crt: wanted system:kube-proxy but got "
              "system:kube-scheduler\n");
  };
  // Delivered in clear text, then stopped with SIGTERM and started again on
  // the delivered mTLS material, it serves mutual TLS only.
  ASSERT_NO_FATAL_FAILURE(
      testing::DeliverThenServeMutualTLS(*daemon, deliverAndCheck, mtlsPair("mtls-cluster-ca"),
                                         "mtls-cluster-ca", mtlsPair("mtls-client-masters")));
  // SIGTERM: STOPPING=1, then an orderly exit; READY=1 again after the start.
  EXPECT_EQ(daemon->NextNotification(), "STOPPING=1");
  ASSERT_EQ(daemon->NextNotification(), "READY=1") << daemon->Diagnostics();
  EXPECT_EQ(RunCtl({"health", "--addr", daemon->address()}).exit_code, kExitConnect);
  RunResult health = RunCtl({"health", "--addr", daemon->address(), "--ca",
                             "/etc/kubernetes/pki/mtls/mtls-ca-bundle.crt", "--cert",
                             "/etc/kubernetes/pki/mtls/mtls-client-masters.crt", "--key",
                             "/etc/kubernetes/pki/mtls/mtls-client-masters.key"});
  EXPECT_EQ(health.exit_code, kExitOK) << health.err << daemon->Diagnostics();
  const auto stopped = daemon->Stop();
  EXPECT_TRUE(testing::ExitedWith(stopped, 0)) << testing::DescribeStatus(stopped) << "\n"
                                               << daemon->Diagnostics();
}

}  // namespace
}  // namespace kestrune::ctl
