// The whole program, end to end: the real binary, started as a user would,
// in a private mount namespace with a scratch /etc/kubernetes and a fake
// systemctl first on PATH, talked to by a real gRPC client.
#include <grpcpp/client_context.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "cmd/kestrune/e2e_support.h"
#include "lib/pkg/grpcutil/listener.h"
#include "testing/fake_systemctl/fake_systemctl.h"
#include "testing/private_tree.h"

namespace kestrune::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The fake systemctl, set up before any test (and any thread) starts.
FakeSystemctl* g_systemctl = nullptr;

class FakeSystemctlEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { g_systemctl = new FakeSystemctl(ScratchDir() + "/systemctl"); }
};
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new FakeSystemctlEnvironment);

const Delivery& delivery() {
  static const Delivery* const shared = new Delivery(NewDelivery("e2e-task-1"));
  return *shared;
}

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct CallResult {
  ::grpc::Status status;
  kestrune::MasterPKIResponse response;
};

CallResult deliver(const std::shared_ptr<::grpc::Channel>& channel,
                   const kestrune::MasterPKITask& task, std::chrono::milliseconds timeout = 60s) {
  auto stub = kestrune::Kestrune::NewStub(channel);
  ::grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + timeout);
  CallResult result;
  result.status = stub->MasterPKICall(&ctx, task, &result.response);
  return result;
}

// The wait status of a normal exit with `code`.
bool exitedWith(const std::optional<int>& status, int code) {
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}

std::string describe(const std::optional<int>& status) {
  if (!status) return "still running";
  if (WIFEXITED(*status)) return "exit " + std::to_string(WEXITSTATUS(*status));
  if (WIFSIGNALED(*status)) return std::string("signal ") + strsignal(WTERMSIG(*status));
  return "?";
}

class E2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetKubernetesTree();
    g_systemctl->Reset();
    dir_ = ScratchDir() + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { g_systemctl->Release(); }

  // Starts a daemon and waits until it accepts connections.
  std::unique_ptr<Daemon> start(int port = FreePort()) {
    auto daemon = std::make_unique<Daemon>(dir_, port);
    EXPECT_TRUE(daemon->WaitUntilAccepting(30s)) << daemon->Stderr() << daemon->Log();
    return daemon;
  }

  // Sends SIGTERM and expects an orderly stop with status 0.
  void stop(Daemon& daemon) {
    daemon.Signal(SIGTERM);
    const auto status = daemon.Wait(30s);
    EXPECT_TRUE(exitedWith(status, 0)) << describe(status) << "\n"
                                       << daemon.Log() << daemon.Stderr();
  }

  std::string dir_;
};

TEST_F(E2ETest, DeliversInClearTextThenServesMutualTLS) {
  {
    auto daemon = start();
    EXPECT_TRUE(
        daemon->WaitForLog("mTLS certificates not found, starting insecure GRPC-server", 5s));
    auto channel = Dial(daemon->address(), ::grpc::InsecureChannelCredentials());
    const CheckResult health = Check(channel);
    ASSERT_TRUE(health.status.ok()) << health.status.error_message();
    EXPECT_TRUE(health.serving);
    // TLS against the clear-text server fails in the handshake.
    EXPECT_FALSE(
        Check(Dial(daemon->address(), MTLSClient(delivery(), &delivery().client)), 5s).status.ok());

    const CallResult call = deliver(channel, delivery().task);
    ASSERT_TRUE(call.status.ok()) << call.status.error_message();
    EXPECT_EQ(call.response.code(), 0u);
    EXPECT_EQ(call.response.message(), "PKI tree is successfully written");
    EXPECT_EQ(call.response.task_id(), "e2e-task-1");
    stop(*daemon);
  }

  // The tree is in place, with its modes; the three units were restarted.
  EXPECT_EQ(readText("/etc/kubernetes/pki/apiserver.crt"), delivery().task.api_server_cert());
  EXPECT_EQ(readText("/etc/kubernetes/pki/mtls/mtls-ca-bundle.crt"),
            delivery().cluster_ca.cert_pem + "\n" + delivery().api_hosts_ca.cert_pem);
  struct stat key {};
  ASSERT_EQ(stat("/etc/kubernetes/pki/mtls/mtls-server-masters.key", &key), 0);
  EXPECT_EQ(key.st_mode & 07777, 0600u);
  EXPECT_TRUE(fs::exists("/etc/kubernetes/pki/sa.pub"));
  ASSERT_EQ(g_systemctl->Calls().size(), 3u);
  EXPECT_EQ(g_systemctl->Calls()[0],
            (std::vector<std::string>{"restart", "zv-master-adm.service"}));

  // Started again, the daemon serves mutual TLS 1.3 with the delivered files.
  auto daemon = start();
  EXPECT_TRUE(daemon->WaitForLog("mTLS certificates found, starting secure GRPC-server", 5s));
  const std::string address = daemon->address();
  EXPECT_TRUE(Check(Dial(address, MTLSClient(delivery(), &delivery().client))).serving)
      << "cluster CA client";
  EXPECT_TRUE(Check(Dial(address, MTLSClient(delivery(), &delivery().api_hosts_client))).serving)
      << "API hosts CA client";
  EXPECT_FALSE(Check(Dial(address, MTLSClient(delivery(), nullptr)), 5s).status.ok())
      << "no client certificate";
  const KeyPair stranger_ca = NewCA("mtls-cluster-ca");
  const KeyPair stranger = NewLeaf("mtls-client-masters", stranger_ca, true, false);
  EXPECT_FALSE(Check(Dial(address, MTLSClient(delivery(), &stranger)), 5s).status.ok())
      << "unrelated CA";
  EXPECT_FALSE(Check(Dial(address, ::grpc::InsecureChannelCredentials()), 5s).status.ok())
      << "clear text";

  std::ofstream(dir_ + "/client.crt") << delivery().client.cert_pem;
  std::ofstream(dir_ + "/client.key") << delivery().client.key_pem;
  const std::string tls12 = "/usr/bin/timeout 20 /usr/bin/openssl s_client -tls1_2 -connect " +
                            address + " -cert " + dir_ + "/client.crt -key " + dir_ +
                            "/client.key </dev/null >" + dir_ + "/s_client.out 2>&1";
  const int status = std::system(tls12.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << readText(dir_ + "/s_client.out");
  stop(*daemon);
}

TEST_F(E2ETest, StopsAtOnceWhenIdle) {
  auto daemon = start();
  stop(*daemon);
  EXPECT_NE(daemon->Log().find("\"sig\":\"terminated\""), std::string::npos) << daemon->Log();
  EXPECT_NE(daemon->Log().find("GRPC-server has been stopped"), std::string::npos);
  EXPECT_EQ(daemon->Log().find("force stop GRPC-server"), std::string::npos);
}

TEST_F(E2ETest, LetsARunningCallFinishAfterSIGTERM) {
  auto daemon = start();
  g_systemctl->Hold();
  auto call = std::async(std::launch::async, [&] {
    return deliver(Dial(daemon->address(), ::grpc::InsecureChannelCredentials()), delivery().task);
  });
  // The call waits in its first restart.
  for (int i = 0; i < 3000 && g_systemctl->Calls().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(g_systemctl->Calls().empty());
  daemon->Signal(SIGTERM);
  ASSERT_TRUE(daemon->WaitForLog("got a signal", 5s));
  daemon->Signal(SIGTERM);  // a second signal changes nothing
  std::this_thread::sleep_for(3s);
  EXPECT_FALSE(daemon->Wait(0ms)) << "stopped before the call ended";
  g_systemctl->Release();

  const CallResult result = call.get();
  ASSERT_TRUE(result.status.ok()) << result.status.error_message();
  EXPECT_EQ(result.response.message(), "PKI tree is successfully written");
  const auto status = daemon->Wait(30s);
  EXPECT_TRUE(exitedWith(status, 0)) << describe(status);
  EXPECT_NE(daemon->Log().find("GRPC-server has been stopped"), std::string::npos);
  EXPECT_EQ(daemon->Log().find("force stop GRPC-server"), std::string::npos);
  EXPECT_EQ(g_systemctl->Calls().size(), 3u);
}

TEST_F(E2ETest, ExitsWithStatus1WhenThePortIsTaken) {
  auto taken = lib::grpcutil::Listen("tcp4", "127.0.0.1:0");
  ASSERT_TRUE(taken);
  const std::string address = taken->Address();
  Daemon daemon(dir_, std::stoi(address.substr(address.rfind(':') + 1)));
  const auto status = daemon.Wait(30s);
  EXPECT_TRUE(exitedWith(status, 1)) << describe(status);
  const std::string log = daemon.Log();
  EXPECT_NE(log.find("\"level\":\"fatal\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"msg\":\"error starting kestrune app\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"error\":\"error starting GRPC server: failed to listen: listen tcp " +
                     address + ": bind: address already in use\""),
            std::string::npos)
      << log;
}

TEST_F(E2ETest, ExitsWithStatus1WithoutTheCABundle) {
  fs::create_directories("/etc/kubernetes/pki/mtls");
  std::ofstream("/etc/kubernetes/pki/mtls/mtls-server-masters.crt") << delivery().server.cert_pem;
  std::ofstream("/etc/kubernetes/pki/mtls/mtls-server-masters.key") << delivery().server.key_pem;
  Daemon daemon(dir_, FreePort());
  const auto status = daemon.Wait(30s);
  EXPECT_TRUE(exitedWith(status, 1)) << describe(status);
  const std::string bundle = "/etc/kubernetes/pki/mtls/mtls-ca-bundle.crt";
  EXPECT_NE(daemon.Log().find(
                "\"error\":\"error starting GRPC server: failed to create mTLS GRPC-server: "
                "failed to read clients CA certificate from \\\"" +
                bundle + "\\\": open " + bundle + ": no such file or directory\""),
            std::string::npos)
      << daemon.Log();
}

// Takes more than 10 seconds: its own CTest entry, labelled "slow".
class E2ESlowTest : public E2ETest {};

TEST_F(E2ESlowTest, ForcesTheStopOfAHungCall) {
  auto daemon = start();
  g_systemctl->Hold();
  auto call = std::async(std::launch::async, [&] {
    return deliver(Dial(daemon->address(), ::grpc::InsecureChannelCredentials()), delivery().task,
                   120s);
  });
  for (int i = 0; i < 3000 && g_systemctl->Calls().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(g_systemctl->Calls().empty());
  daemon->Signal(SIGTERM);

  const auto status = daemon->Wait(60s);
  EXPECT_TRUE(exitedWith(status, 0)) << describe(status) << "\n" << daemon->Stderr();
  EXPECT_NE(daemon->Log().find("force stop GRPC-server"), std::string::npos) << daemon->Log();
  EXPECT_EQ(daemon->Log().find("GRPC-server has been stopped"), std::string::npos);
  ASSERT_EQ(call.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(call.get().status.ok());
  // The systemctl that hung is released in TearDown.
}

}  // namespace
}  // namespace kestrune::testing
