// The whole program, end to end: the real binary, started as a user would,
// in a private mount namespace with a scratch /etc/kubernetes and a fake
// systemctl first on PATH, talked to by a real gRPC client.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <string_view>
#include <thread>

#include "lib/pkg/grpcutil/listener.h"
#include "testing/clients.h"
#include "testing/daemon_fixture.h"
#include "testing/delivery.h"
#include "testing/files.h"

namespace kestrune::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// These tests run the daemon as a separate process and follow its whole life: clear-text delivery,
// restart into mutual TLS, an orderly or forced stop, and refused starts. Each one gets a Daemon
// from the fixture or builds one with its own options, talks to it through Dial, Check and
// Deliver, then judges it by exit status, log lines, files under /etc/kubernetes and recorded
// systemctl calls. The delivery is built at first use and never freed, so tests that share it see
// the same certificates and task ID. Tests that stop a running call must hold systemctl before
// they deliver.
const Delivery& delivery() {
  static const Delivery* const shared = new Delivery(NewDelivery("e2e-task-1"));
  return *shared;
}

class E2ETest : public DaemonTest {};

TEST_F(E2ETest, DeliversInClearTextThenServesMutualTLS) {
  auto daemon = Start();
  const std::string address = daemon->address();
  // This is a void lambda because an ASSERT macro leaves its function with a plain return.
  // DeliverThenServeMutualTLS takes it as the delivery step.
  const auto deliverInClearText = [&] {
    auto channel = Dial(address);
    const CheckResult health = Check(channel);
    ASSERT_TRUE(health.status.ok()) << health.status.error_message();
    EXPECT_TRUE(health.serving);
    // TLS against the clear-text server fails in the handshake.
    EXPECT_FALSE(Check(Dial(address, MTLSClient(delivery(), &delivery().client)), 5s).status.ok());

    MasterPKIResponse response;
    const ::grpc::Status status = Deliver(channel, delivery().task, &response);
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(response.code(), 0u);
    EXPECT_EQ(response.message(), "PKI tree is successfully written");
    EXPECT_EQ(response.task_id(), "e2e-task-1");
  };
  // A fatal failure inside the lambda or the helper only returns from that function; this wrapper
  // is what ends the test.
  ASSERT_NO_FATAL_FAILURE(DeliverThenServeMutualTLS(
      *daemon, deliverInClearText, delivery().cluster_ca, "mtls-cluster-ca", delivery().client));

  // The tree is in place, with its modes; the three units were restarted.
  EXPECT_EQ(ReadFile("/etc/kubernetes/pki/apiserver.crt"), delivery().task.api_server_cert());
  // The bundle is compared byte for byte: cluster CA first, then a newline, then the API hosts CA.
  EXPECT_EQ(ReadFile("/etc/kubernetes/pki/mtls/mtls-ca-bundle.crt"),
            delivery().cluster_ca.cert_pem + "\n" + delivery().api_hosts_ca.cert_pem);
  // The struct keyword is needed because stat also names the function called next.
  struct stat key {};
  ASSERT_EQ(stat("/etc/kubernetes/pki/mtls/mtls-server-masters.key", &key), 0);
  // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits, so a
  // regular file's 0100600 compares as 0600.
  EXPECT_EQ(key.st_mode & 07777, 0600u);
  EXPECT_TRUE(fs::exists("/etc/kubernetes/pki/sa.pub"));
  // This is fatal on a wrong count, so the index on the next line stays within the list.
  ASSERT_EQ(Systemctl().Calls().size(), 3u);
  EXPECT_EQ(Systemctl().Calls()[0], (std::vector<std::string>{"restart", "zv-master-adm.service"}));

  // Started again, the daemon serves mutual TLS 1.3 with the delivered files.
  EXPECT_TRUE(Check(Dial(address, MTLSClient(delivery(), &delivery().client))).serving)
      << "cluster CA client";
  // The two clients hold certificates from different CAs, so both halves of the bundle must be in
  // force.
  EXPECT_TRUE(Check(Dial(address, MTLSClient(delivery(), &delivery().api_hosts_client))).serving)
      << "API hosts CA client";

  // Each temporary stream closes at the end of its statement, so both files are complete before
  // openssl reads them.
  std::ofstream(Dir() + "/client.crt") << delivery().client.cert_pem;
  std::ofstream(Dir() + "/client.key") << delivery().client.key_pem;
  // Standard input comes from /dev/null so that s_client does not sit waiting for input, and
  // timeout caps the run at 20 seconds. Both output streams go to one file, shown on failure.
  const std::string tls12 = "/usr/bin/timeout 20 /usr/bin/openssl s_client -tls1_2 -connect " +
                            address + " -cert " + Dir() + "/client.crt -key " + Dir() +
                            "/client.key </dev/null >" + Dir() + "/s_client.out 2>&1";
  const int status = std::system(tls12.c_str());
  // std::system returns a wait status, not an exit code. It is decoded first, so a command that
  // did not exit normally does not pass for a refused TLS 1.2 handshake.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0)
      << ReadFile(Dir() + "/s_client.out").value_or("");
  Stop(*daemon);
}

TEST_F(E2ETest, StopsAtOnceWhenIdle) {
  auto daemon = Start();
  Stop(*daemon);
  // The log tells an orderly stop from a forced one: the "has been stopped" line must be there and
  // the "force stop" line must not.
  EXPECT_NE(daemon->Log().find("\"sig\":\"terminated\""), std::string::npos) << daemon->Log();
  EXPECT_NE(daemon->Log().find("GRPC-server has been stopped"), std::string::npos);
  EXPECT_EQ(daemon->Log().find("force stop GRPC-server"), std::string::npos);
}

// Stops `daemon` with SIGTERM while `idle`, a client channel that has called
// once, sits idle; expects an orderly exit within `bound` and prints the time
// it took.
void expectQuickStop(Daemon& daemon, const std::shared_ptr<::grpc::Channel>& idle,
                     std::string_view transport, std::chrono::milliseconds bound) {
  // A gRPC channel connects only when it is used, so without this call there would be no
  // connection to sit idle during the stop.
  const CheckResult health = Check(idle);
  ASSERT_TRUE(health.serving) << health.status.error_message();
  // The steady clock is used because a change of the system time during the stop would distort the
  // measurement.
  const auto start = std::chrono::steady_clock::now();
  const auto stopped = daemon.Stop();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(ExitedWith(stopped, 0)) << DescribeStatus(stopped) << "\n" << daemon.Diagnostics();
  EXPECT_LT(took, bound) << transport;
  std::cout << "[figures] SIGTERM to exit with an idle " << transport
            << " client connection: " << std::chrono::duration<double, std::milli>(took).count()
            << " ms\n";
}

TEST_F(E2ETest, StopsAtOnceWithAnIdleClientConnectionOverEitherTransport) {
  // Well above the 200 ms an idle daemon takes; an idle gRPC client reads its
  // connection only every 5 seconds, which a stop must not wait for.
  constexpr auto kBound = 2s;
  auto daemon = Start();
  ASSERT_NO_FATAL_FAILURE(expectQuickStop(*daemon, Dial(daemon->address()), "clear-text", kBound));

  daemon->Restart();
  // The first half of the test ended the process; the delivery below needs the restarted one to be
  // listening.
  ASSERT_TRUE(daemon->WaitUntilAccepting(30s));
  const auto deliver = [&] { ASSERT_TRUE(Deliver(Dial(daemon->address()), delivery().task).ok()); };
  ASSERT_NO_FATAL_FAILURE(DeliverThenServeMutualTLS(*daemon, deliver, delivery().cluster_ca,
                                                    "mtls-cluster-ca", delivery().client));
  const auto mtls = Dial(daemon->address(), MTLSClient(delivery(), &delivery().client));
  ASSERT_NO_FATAL_FAILURE(expectQuickStop(*daemon, mtls, "mutual-TLS", kBound));
  EXPECT_EQ(daemon->Log().find("force stop GRPC-server"), std::string::npos);
}

TEST_F(E2ETest, LetsARunningCallFinishAfterSIGTERM) {
  auto daemon = Start();
  // The hold comes before the call. Otherwise the restarts could finish, and the call with them,
  // before the signal is sent.
  Systemctl().Hold();
  // The call runs on its own thread so that the test can signal the daemon meanwhile. The future's
  // destructor waits for that thread, and it is declared after the daemon, so the captured
  // reference stays valid.
  auto call = std::async(std::launch::async, [&] {
    MasterPKIResponse response;
    const ::grpc::Status status = Deliver(Dial(daemon->address()), delivery().task, &response);
    return std::make_pair(status, response);
  });
  // The call waits in its first restart.
  for (int i = 0; i < 3000 && Systemctl().Calls().empty(); ++i) std::this_thread::sleep_for(10ms);
  // The loop above gives up after 3000 sleeps of 10 ms, about 30 seconds; this check tells a
  // recorded restart from that timeout.
  ASSERT_FALSE(Systemctl().Calls().empty());
  daemon->Signal(SIGTERM);
  // The first signal must have been taken before the second goes out, because two pending SIGTERMs
  // would merge into one.
  ASSERT_TRUE(daemon->WaitForLog("got a signal", 5s));
  daemon->Signal(SIGTERM);  // a second signal changes nothing
  // An empty result means the process was still running after 3 seconds, held up only by the
  // unfinished call.
  EXPECT_FALSE(daemon->Wait(3s)) << "stopped before the call ended";
  Systemctl().Release();

  const auto [status, response] = call.get();
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(response.message(), "PKI tree is successfully written");
  const auto stopped = daemon->Wait(30s);
  EXPECT_TRUE(ExitedWith(stopped, 0)) << DescribeStatus(stopped);
  EXPECT_NE(daemon->Log().find("GRPC-server has been stopped"), std::string::npos);
  EXPECT_EQ(daemon->Log().find("force stop GRPC-server"), std::string::npos);
  // The stop was requested during the first restart, yet the call went on to make the other two.
  EXPECT_EQ(Systemctl().Calls().size(), 3u);
}

TEST_F(E2ETest, ExitsWithStatus1WhenThePortIsTaken) {
  // Port 0 lets the kernel pick a free port, and the listener keeps it for the whole test, so the
  // daemon's bind must fail.
  auto taken = lib::grpcutil::Listen("tcp4", "127.0.0.1:0");
  ASSERT_TRUE(taken);
  const std::string address = taken->Address();
  Daemon daemon(
      {.dir = Dir(), .debug = true, .port = std::stoi(address.substr(address.rfind(':') + 1))});
  const auto status = daemon.Wait(30s);
  EXPECT_TRUE(ExitedWith(status, 1)) << DescribeStatus(status);
  const std::string log = daemon.Log();
  EXPECT_NE(log.find("\"level\":\"fatal\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"msg\":\"error starting kestrune app\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"error\":\"error starting GRPC server: failed to listen: listen tcp " +
                     address + ": bind: address already in use\""),
            std::string::npos)
      << log;
}

TEST_F(E2ETest, ExitsWithStatus1WithoutTheCABundle) {
  // With a server pair on disk the daemon goes for mutual TLS, and the missing bundle must end the
  // start rather than lead back to clear text.
  fs::create_directories("/etc/kubernetes/pki/mtls");
  std::ofstream("/etc/kubernetes/pki/mtls/mtls-server-masters.crt") << delivery().server.cert_pem;
  std::ofstream("/etc/kubernetes/pki/mtls/mtls-server-masters.key") << delivery().server.key_pem;
  Daemon daemon({.dir = Dir(), .debug = true});
  const auto status = daemon.Wait(30s);
  EXPECT_TRUE(ExitedWith(status, 1)) << DescribeStatus(status);
  const std::string bundle = "/etc/kubernetes/pki/mtls/mtls-ca-bundle.crt";
  // The log is JSON, so quotes within the message appear there as a backslash and a quote, which
  // takes three backslashes in all to write here.
  EXPECT_NE(daemon.Log().find(
                "\"error\":\"error starting GRPC server: failed to create mTLS GRPC-server: "
                "failed to read clients CA certificate from \\\"" +
                bundle + "\\\": open " + bundle + ": no such file or directory\""),
            std::string::npos)
      << daemon.Log();
}

// A server pair that gRPC's TLS context would refuse, placed by hand: the
// daemon exits at once with the reason instead of taking connections it
// cannot answer, and never tells systemd that it is ready.
TEST_F(E2ETest, ExitsWithStatus1OnAServerPairTheTLSServerRefuses) {
  // The pair is signed by the same CA that makes up the bundle, which leaves the 1024-bit key as
  // the reason for the refusal.
  const KeyPair weak = NewLeaf("mtls-server-masters", delivery().cluster_ca, false, true,
                               NewRsaKeyPem(1024));
  const std::string dir = "/etc/kubernetes/pki/mtls/";
  fs::create_directories(dir);
  std::ofstream(dir + "mtls-ca-bundle.crt") << delivery().cluster_ca.cert_pem;
  std::ofstream(dir + "mtls-server-masters.crt") << weak.cert_pem;
  std::ofstream(dir + "mtls-server-masters.key") << weak.key_pem;

  Daemon daemon({.dir = Dir(), .debug = true, .notify = true});
  // One second, not the 30 used for other failed starts, because the exit has to be prompt.
  const auto status = daemon.Wait(1s);
  EXPECT_TRUE(ExitedWith(status, 1)) << DescribeStatus(status) << "\n" << daemon.Diagnostics();
  EXPECT_NE(daemon.Log().find(
                "\"error\":\"error starting GRPC server: failed to create mTLS GRPC-server: "
                "failed to load server certificate or key pair from \\\"" +
                dir + "mtls-server-masters.crt\\\" or \\\"" + dir +
                "mtls-server-masters.key\\\": key too small for the server's security level "
                "(1024 bits, at least 2048)\""),
            std::string::npos)
      << daemon.Log();
  // No wait is needed, since a process that has ended can send nothing more.
  EXPECT_EQ(daemon.NextNotification(0ms), "");
}

// Takes more than 10 seconds: its own CTest entry, labelled "slow".
class E2ESlowTest : public DaemonTest {};

TEST_F(E2ESlowTest, ForcesTheStopOfAHungCall) {
  auto daemon = Start();
  Systemctl().Hold();
  // The client's 120-second deadline is longer than the 60 seconds allowed for the exit, so it is
  // the daemon that cuts the call off, not the client giving up.
  auto call = std::async(std::launch::async, [&] {
    return Deliver(Dial(daemon->address()), delivery().task, nullptr, 120s);
  });
  for (int i = 0; i < 3000 && Systemctl().Calls().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(Systemctl().Calls().empty());
  daemon->Signal(SIGTERM);

  const auto status = daemon->Wait(60s);
  // A forced stop still counts as success: Execute returns no error, so main ends with status 0.
  EXPECT_TRUE(ExitedWith(status, 0)) << DescribeStatus(status) << "\n" << daemon->Stderr();
  EXPECT_NE(daemon->Log().find("force stop GRPC-server"), std::string::npos) << daemon->Log();
  EXPECT_EQ(daemon->Log().find("GRPC-server has been stopped"), std::string::npos);
  // The wait is bounded here because get() on an unfinished call would block with no limit.
  ASSERT_EQ(call.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(call.get().ok());
  // The systemctl that hung is released in TearDown.
}

}  // namespace
}  // namespace kestrune::testing
