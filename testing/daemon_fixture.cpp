/*
 * Puts a clean tree, a reset fake systemctl and a scratch directory of its own in front of each
 * daemon test, and starts and stops the real binary for it. SetUpTestSuite has to run before the
 * other methods, which dereference the shared fake without a check. Start and Stop report trouble
 * with EXPECT, so the test goes on and Start still returns the daemon.
 */
#include "testing/daemon_fixture.h"

#include "testing/clients.h"
#include "testing/private_tree.h"

namespace kestrune::testing {
namespace {

using namespace std::chrono_literals;

// Null until the first suite starts and kept for all later ones, since PATH goes on naming the
// fake's directory.
FakeSystemctl* g_systemctl = nullptr;

}  // namespace

void DaemonTest::SetUpTestSuite() {
  // Before any thread: the fake changes PATH.
  if (g_systemctl == nullptr) g_systemctl = new FakeSystemctl(ScratchDir() + "/systemctl");
}

void DaemonTest::SetUp() {
  ResetKubernetesTree();
  Systemctl().Reset();
  dir_ = FreshScratchDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
}

// Runs after a fatal failure in the test body too, so a fake call still held there can go on.
void DaemonTest::TearDown() { Systemctl().Release(); }

FakeSystemctl& DaemonTest::Systemctl() { return *g_systemctl; }

std::unique_ptr<Daemon> DaemonTest::Start(DaemonOpts opts) {
  if (opts.dir.empty()) opts.dir = dir_;
  auto daemon = std::make_unique<Daemon>(std::move(opts));
  EXPECT_TRUE(daemon->WaitUntilAccepting(30s)) << daemon->Diagnostics();
  return daemon;
}

void DaemonTest::Stop(Daemon& daemon) {
  const auto status = daemon.Stop();
  EXPECT_TRUE(ExitedWith(status, 0)) << DescribeStatus(status) << "\n" << daemon.Diagnostics();
}

void DeliverThenServeMutualTLS(Daemon& daemon, const std::function<void()>& deliver,
                               const KeyPair& ca, std::string_view ca_cn, const KeyPair& client) {
  EXPECT_TRUE(daemon.WaitForLog("mTLS certificates not found, starting insecure GRPC-server", 5s))
      << daemon.Diagnostics();
  deliver();
  const auto stopped = daemon.Stop();
  EXPECT_TRUE(ExitedWith(stopped, 0)) << DescribeStatus(stopped) << "\n" << daemon.Diagnostics();
  daemon.Restart();

  // A fatal failure here leaves only this function; the caller goes on unless it checks for one.
  ASSERT_TRUE(daemon.WaitUntilAccepting(30s)) << daemon.Diagnostics();
  EXPECT_TRUE(daemon.WaitForLog("mTLS certificates found, starting secure GRPC-server", 5s))
      << daemon.Diagnostics();
  EXPECT_TRUE(Serving(DialMTLS(daemon.address(), {ca.cert_pem, client.cert_pem, client.key_pem})))
      << "client of the trusted CA";
  for (const RefusedClient& refused : RefusedClients(ca, ca_cn)) {
    EXPECT_FALSE(Check(Dial(daemon.address(), refused.credentials), 5s).status.ok())
        << refused.name;
  }
}

}  // namespace kestrune::testing
