// A node must stay reachable whatever a delivery carries and wherever it
// fails or is killed: the server's certificate, key and CA bundle on disk
// either are absent or load together, so the real daemon always starts again
// and a repair can be delivered to it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <random>
#include <thread>

#include "reliability/support.h"
#include "testing/daemon_fixture.h"
#include "testing/private_tree.h"

namespace kestrune::reliability {
namespace {

using namespace std::chrono_literals;

class LockoutTest : public testing::DaemonTest {
 protected:
  static const testing::TestPKITree& treeA() { return testing::TestTree(0); }
  static const testing::TestPKITree& treeB() { return testing::TestTree(1); }

  // Starts the daemon on the tree on disk and waits until it serves, over
  // mutual TLS when its server certificate exists.
  static std::unique_ptr<Daemon> start(const std::string& name) {
    auto daemon = std::make_unique<Daemon>(
        DaemonOpts{.dir = testing::ScratchDir() + "/" + name, .debug = true});
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!channel(*daemon)) {
      if (std::chrono::steady_clock::now() >= deadline) {
        ADD_FAILURE() << "the daemon does not serve; stderr:\n"
                      << daemon->Stderr() << "log:\n"
                      << daemon->Log();
        return nullptr;
      }
      std::this_thread::sleep_for(20ms);
    }
    return daemon;
  }

  // A channel on which `daemon` answers SERVING: clear text, or mutual TLS
  // with the client certificate of either test tree (the installed bundle
  // decides which one it trusts); null when none answers.
  static std::shared_ptr<::grpc::Channel> channel(const Daemon& daemon) {
    if (auto clear = Dial(daemon.address()); Serving(clear, 2s)) return clear;
    const std::string roots =
        treeA().Document("mtls/mtls-cluster-ca.crt") + treeB().Document("mtls/mtls-cluster-ca.crt");
    for (const testing::TestPKITree* tree : {&treeA(), &treeB()}) {
      auto tls = DialMTLS(daemon.address(), {roots, tree->Document("mtls/mtls-client-masters.crt"),
                                             tree->Document("mtls/mtls-client-masters.key")});
      if (Serving(tls, 2s)) return tls;
    }
    return nullptr;
  }

  // The certificate and key of the mTLS document pair `name` of `tree`.
  static testing::KeyPair mtlsPair(const testing::TestPKITree& tree, const std::string& name) {
    return {tree.Document("mtls/" + name + ".crt"), tree.Document("mtls/" + name + ".key")};
  }

  // Restarts the daemon on the tree on disk, then delivers `repair` to it.
  static void restartAndRepair(std::unique_ptr<Daemon>& daemon, const MasterPKITask& repair) {
    ASSERT_TRUE(daemon->Stop());
    daemon = start("restarted");
    ASSERT_NE(daemon, nullptr);
    MasterPKIResponse answer;
    const ::grpc::Status status = Deliver(channel(*daemon), repair, &answer);
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(answer.code(), 0u);
  }
};

// The mTLS cluster CA of tree B, which its deliveries carry.
testing::KeyPair treeBClusterCA() {
  return {testing::TestTree(1).Document("mtls/mtls-cluster-ca.crt"),
          testing::TestTree(1).Document("mtls/mtls-cluster-ca.key")};
}

struct FailedDelivery {
  std::string name;
  bool tree_a_installed;  // whether tree A (with mTLS) is installed first
  std::function<void(MasterPKITask&)> change;
  std::string error;  // part of the refusal
};

class FailedDeliveryTest : public LockoutTest,
                           public ::testing::WithParamInterface<FailedDelivery> {};

// The failed delivery, a restart, and a repair over whatever transport the
// node then serves; a second restart comes up on the repaired tree.
TEST_P(FailedDeliveryTest, NodeRestartsAndTakesARepair) {
  const FailedDelivery& c = GetParam();
  auto daemon = start("first");
  ASSERT_NE(daemon, nullptr);
  if (c.tree_a_installed) {
    ASSERT_NO_FATAL_FAILURE(testing::DeliverThenServeMutualTLS(
        *daemon, [&] { ASSERT_TRUE(Deliver(channel(*daemon), TaskOf(treeA(), "tree-a")).ok()); },
        mtlsPair(treeA(), "mtls-cluster-ca"), "mtls-cluster-ca",
        mtlsPair(treeA(), "mtls-client-masters")));
  }
  MasterPKITask broken = TaskOf(treeB(), "broken-b");
  c.change(broken);
  const ::grpc::Status failed = Deliver(channel(*daemon), broken);
  EXPECT_EQ(failed.error_code(), ::grpc::StatusCode::UNKNOWN);
  EXPECT_THAT(failed.error_message(), ::testing::HasSubstr(c.error));

  restartAndRepair(daemon, TaskOf(treeB(), "repair-b"));
  ASSERT_TRUE(daemon->Stop());
  daemon = start("repaired");
  ASSERT_NE(daemon, nullptr);
  EXPECT_TRUE(daemon->Log().find("mTLS certificates found, starting secure GRPC-server") !=
              std::string::npos)
      << daemon->Log();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FailedDeliveryTest,
    ::testing::Values(
        FailedDelivery{"ComponentKeyFailsAfterTheServerPair", true,
                       [](MasterPKITask& task) { task.set_scheduler_key("not a key"); },
                       "error checking key: unable to decode provided private key"},
        FailedDelivery{"ServerKeyOfAnotherCertificate", true,
                       [](MasterPKITask& task) {
                         task.set_mtls_server_masters_key(task.mtls_client_masters_key());
                       },
                       "tls: private key does not match public key"},
        FailedDelivery{"ServerPairWithoutAnyCABundle", false,
                       [](MasterPKITask& task) { task.clear_mtls_cluster_ca_cert(); },
                       "mtls-ca-bundle.crt: no such file or directory"},
        FailedDelivery{"ServerKeyMissing", true,
                       [](MasterPKITask& task) { task.clear_mtls_server_masters_key(); },
                       "error checking key /etc/kubernetes/pki/mtls/mtls-server-masters.key"},
        // What the server's TLS context refuses is refused at delivery.
        FailedDelivery{"ServerPairOf1024Bits", false,
                       [](MasterPKITask& task) {
                         const testing::KeyPair weak = testing::NewLeaf(
                             "mtls-server-masters", treeBClusterCA(), false,
                             true, testing::NewRsaKeyPem(1024));
                         task.set_mtls_server_masters_cert(weak.cert_pem);
                         task.set_mtls_server_masters_key(weak.key_pem);
                       },
                       "mtls-server-masters.crt: key too small for the server's security level "
                       "(1024 bits, at least 2048)"},
        FailedDelivery{"ClusterCAOf1024BitsSigningTheClients", true,
                       [](MasterPKITask& task) {
                         const testing::KeyPair ca =
                             testing::NewCA("mtls-cluster-ca", testing::NewRsaKeyPem(1024));
                         const testing::KeyPair server =
                             testing::NewLeaf("mtls-server-masters", ca, false, true);
                         const testing::KeyPair client =
                             testing::NewLeaf("mtls-client-masters", ca, true, false);
                         task.set_mtls_cluster_ca_cert(ca.cert_pem);
                         task.set_mtls_cluster_ca_key(ca.key_pem);
                         task.set_mtls_server_masters_cert(server.cert_pem);
                         task.set_mtls_server_masters_key(server.key_pem);
                         task.set_mtls_client_masters_cert(client.cert_pem);
                         task.set_mtls_client_masters_key(client.key_pem);
                       },
                       "mtls-cluster-ca.crt: key too small for the server's security level "
                       "(1024 bits, at least 2048)"},
        FailedDelivery{"ServerCertificateSignedWithSHA1", true,
                       [](MasterPKITask& task) {
                         const testing::KeyPair clusterCA = treeBClusterCA();
                         const testing::KeyPair sha1 = testing::NewCert(
                             {.cn = "mtls-server-masters",
                              .server_auth = true,
                              .key_pem = task.mtls_server_masters_key(),
                              .digest = "SHA1"},
                             &clusterCA);
                         task.set_mtls_server_masters_cert(sha1.cert_pem);
                       },
                       "mtls-server-masters.crt: signature algorithm too weak for the server's "
                       "security level (sha1WithRSAEncryption)"}),
    [](const auto& param) { return param.param.name; });

int killRounds() {
  const char* rounds = std::getenv("KESTRUNE_MTLS_KILL_ROUNDS");
  return rounds != nullptr ? std::atoi(rounds) : 15;
}

// Deliveries of two trees with mTLS material, killed at random moments: the
// daemon starts again after every kill.
TEST_F(LockoutTest, KillNineDuringMTLSDeliveriesNeverKeepsTheDaemonDown) {
  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> wait_ms(0, 400);
  std::atomic<int> delivered{0};
  for (int round = 0; round < killRounds(); ++round) {
    SCOPED_TRACE(::testing::Message() << "round " << round << ", seed " << seed);
    auto daemon = start("kill");
    ASSERT_NE(daemon, nullptr);
    std::atomic<bool> stop{false};
    std::thread stream([&] {
      for (int i = 0; !stop; ++i) {
        const auto ch = channel(*daemon);
        if (ch == nullptr) continue;
        const MasterPKITask task = TaskOf(i % 2 == 0 ? treeB() : treeA(), "round");
        if (Deliver(ch, task, nullptr, 10s).ok()) ++delivered;
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms(random)));
    daemon->Signal(SIGKILL);
    ASSERT_TRUE(daemon->Wait(30s));
    stop = true;
    stream.join();
  }
  auto daemon = start("after-kills");
  ASSERT_NE(daemon, nullptr);
  std::cout << "[figures] mTLS kill -9 rounds: " << killRounds()
            << ", deliveries completed: " << delivered << ", seed: " << seed << "\n";
}

}  // namespace
}  // namespace kestrune::reliability
