/*
 * Runs StartServer as a real process would see it: a thread serves on a loopback port while the
 * test body renames files, sends signals to its own process and reads the outcome from the
 * returned status and the log. Starts expected to fail are called directly, since they return at
 * once. Signal dispositions, the loaded configuration and the certificate tree belong to the whole
 * process, so SetUp resets the tree and each test sets the configuration it needs. The SignalQueue
 * tests at the end check the queue alone, without a server.
 */
#include "internal/app/kestrune/server.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <thread>

#include "internal/pkg/config/config.h"
#include "lib/pkg/grpcutil/listener.h"
#include "testing/files.h"
#include "testing/port.h"
#include "testing/private_tree.h"

namespace kestrune::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kestrune::testing::CanConnect;
using kestrune::testing::CanConnectIPv6;
using kestrune::testing::FreePort;

// A null new action makes sigaction a pure query. Dispositions are process-wide, so a test sees
// from its own thread whether StartServer gave a signal back.
bool hasDefaultDisposition(int number) {
  struct sigaction current {};
  sigaction(number, nullptr, &current);
  return current.sa_handler == SIG_DFL;
}

// Gives each test a fresh log file and signal queue. A test that starts the server in a thread
// must end it with a signal, because the future's destructor waits for that thread.
class StartServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kestrune::testing::ResetKubernetesTree();
    log_path_ =
        fs::path(kestrune::testing::ScratchDir()) /
        (std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + ".log");
    // Lines left by an earlier run would satisfy the searches in logged(), so the old file goes
    // before the logger opens the path.
    fs::remove(log_path_);
    auto logger = log::InitLogger({.File = log_path_, .UseStdout = false, .Debug = true});
    ASSERT_TRUE(logger);
    log_.emplace(*logger);
  }

  void configure(std::string_view protocol, std::string_view ip, int64_t port) {
    // The quotes matter to YAML: a bare [::1] would start a list instead of a string.
    ASSERT_TRUE(config::initFromString(fmt::format(
        "server:\n  protocol: \"{}\"\n  ip: \"{}\"\n  port: {}\n", protocol, ip, port)));
  }

  // StartServer, run in a thread of its own.
  std::future<errors::Status> start() {
    // std::launch::async forces a real thread; a deferred call would run only at get(), while the
    // test still waits for the port.
    return std::async(std::launch::async, [this] { return StartServer(*log_, interrupt_); });
  }

  std::string logText() const { return kestrune::testing::ReadFile(log_path_).value_or(""); }

  // Starts a clear-text server on 127.0.0.1:`port` into `started` and waits
  // until it accepts connections.
  void startAccepting(int port, std::future<errors::Status>& started) {
    configure("tcp", "127.0.0.1", port);
    started = start();
    while (!CanConnect(port)) {
      // The wait paces the loop at 10 ms and also notices a start that failed: the future is then
      // ready and its error is printed, instead of polling forever.
      ASSERT_EQ(started.wait_for(10ms), std::future_status::timeout)
          << started.get().error().message();
    }
  }

  // Whether the log has a line of `level` with message `msg` that also
  // contains `extra`.
  bool logged(std::string_view level, std::string_view msg, std::string_view extra = "") const {
    // All three texts must stand in the same line, so the level of one entry cannot pair with the
    // message of another. The default empty `extra` is found in any line and adds no condition.
    std::istringstream lines(logText());
    for (std::string line; std::getline(lines, line);) {
      if (line.find(fmt::format("\"level\":\"{}\"", level)) != std::string::npos &&
          line.find(fmt::format("\"msg\":\"{}\"", msg)) != std::string::npos &&
          line.find(extra) != std::string::npos) {
        return true;
      }
    }
    return false;
  }

  fs::path log_path_;
  std::optional<log::Logger> log_;
  SignalQueue interrupt_;
};

TEST_F(StartServerTest, NeedsTheConfiguration) {
  config::Config.reset();
  auto started = StartServer(*log_, interrupt_);
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().Is(config::errGlobalConfig));
  EXPECT_EQ(started.error().message(), "global configuration is not initialized");
  // Debug logging is on, so an empty file means the refusal came before anything was logged.
  EXPECT_EQ(logText(), "");
}

TEST_F(StartServerTest, StopsGracefullyOnTerminationSignals) {
  struct Case {
    int number;
    const char* name;
  } cases[] = {{SIGTERM, "terminated"}, {SIGINT, "interrupt"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int port = FreePort();
    std::future<errors::Status> started;
    ASSERT_NO_FATAL_FAILURE(startAccepting(port, started));
    ASSERT_EQ(kill(getpid(), c.number), 0);
    // Five seconds is half of kGracefulStopTimeout, so a stop that had to wait for the forced path
    // would miss it.
    ASSERT_EQ(started.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(started.get());

    EXPECT_TRUE(logged("info", "mTLS certificates not found, starting insecure GRPC-server"));
    EXPECT_TRUE(logged("debug", "wait for interrupt"));
    EXPECT_TRUE(logged("info", fmt::format("starting GRPC-server at 127.0.0.1:{}", port)));
    EXPECT_TRUE(logged("debug", "got a signal", fmt::format("\"sig\":\"{}\"", c.name)));
    EXPECT_TRUE(logged("debug", "GRPC-server has been stopped"));
    EXPECT_FALSE(logged("debug", "force stop GRPC-server"));
    EXPECT_TRUE(hasDefaultDisposition(SIGINT));
    EXPECT_TRUE(hasDefaultDisposition(SIGTERM));
    EXPECT_FALSE(CanConnect(port));
  }
}

// SIGHUP reopens the log file under its path and the server goes on; the
// signal is its own again after the stop.
TEST_F(StartServerTest, HangupReopensTheLogFileAndNothingElse) {
  const int port = FreePort();
  std::future<errors::Status> started;
  ASSERT_NO_FATAL_FAILURE(startAccepting(port, started));
  const fs::path rotated = log_path_.string() + ".1";
  // Renaming leaves the logger's open descriptor on the same file, so lines go to the .1 name
  // until the reopen creates a new file at the old path.
  fs::rename(log_path_, rotated);
  // Each round sends one SIGHUP and allows 500 waits of 10 ms for the file to appear, so three
  // rounds give up after about 15 seconds.
  for (int i = 0; i < 3 && !fs::exists(log_path_); ++i) {
    ASSERT_EQ(kill(getpid(), SIGHUP), 0);
    for (int wait = 0; wait < 500 && !fs::exists(log_path_); ++wait)
      std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(fs::exists(log_path_));
  // The new file exists before the message is written to it, so its appearance alone is not
  // enough.
  for (int wait = 0; wait < 1000 && !logged("info", "reopened the log and audit files"); ++wait)
    std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(logged("info", "reopened the log and audit files"));
  // A zero wait only asks whether the future is ready; timeout means the server is still running.
  EXPECT_EQ(started.wait_for(0ms), std::future_status::timeout);
  EXPECT_TRUE(CanConnect(port));
  EXPECT_FALSE(hasDefaultDisposition(SIGHUP));

  ASSERT_EQ(kill(getpid(), SIGTERM), 0);
  ASSERT_EQ(started.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(started.get());
  EXPECT_TRUE(logged("debug", "GRPC-server has been stopped"));
  EXPECT_TRUE(hasDefaultDisposition(SIGHUP));
  // The start line in the old file, with no "reopened" there, shows that the success message went
  // to the new file.
  const std::string before = kestrune::testing::ReadFile(rotated).value_or("");
  EXPECT_NE(before.find("starting GRPC-server at"), std::string::npos);
  EXPECT_EQ(before.find("reopened"), std::string::npos);
}

// A file that cannot be reopened (a directory now stands at its path) is
// named in an error line and keeps being written; success is not claimed.
TEST_F(StartServerTest, AFailedReopenIsLoggedAndTheOldFileKeptInUse) {
  const int port = FreePort();
  const fs::path audit = fs::path(kestrune::testing::ScratchDir()) / "reopen-audit.log";
  fs::remove_all(audit);
  ASSERT_TRUE(config::initFromString(fmt::format(
      "server:\n  ip: \"127.0.0.1\"\n  port: {}\naudit:\n  file: \"{}\"\n", port, audit.string())));
  std::future<errors::Status> started = start();
  while (!CanConnect(port)) {
    ASSERT_EQ(started.wait_for(10ms), std::future_status::timeout)
        << started.get().error().message();
  }
  const fs::path rotated = log_path_.string() + ".1";
  fs::rename(log_path_, rotated);
  // A directory cannot be opened for writing, so the reopen fails whatever rights the test runs
  // with.
  fs::create_directory(log_path_);
  fs::rename(audit, audit.string() + ".1");
  fs::create_directory(audit);
  // Whether the old log file has a line with every one of `texts`.
  const auto rotatedHas = [&rotated](std::initializer_list<std::string_view> texts) {
    std::istringstream lines(kestrune::testing::ReadFile(rotated).value_or(""));
    for (std::string line; std::getline(lines, line);) {
      if (std::ranges::all_of(texts, [&line](std::string_view text) {
            return line.find(text) != std::string::npos;
          })) {
        return true;
      }
    }
    return false;
  };
  ASSERT_EQ(kill(getpid(), SIGHUP), 0);
  // The log file's error is expected to precede the audit file's, so after waiting for the latter
  // both can be checked.
  for (int wait = 0; wait < 1000 && !rotatedHas({"failed to reopen the audit file"}); ++wait) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(rotatedHas(
      {"\"level\":\"error\"", "\"msg\":\"failed to reopen the log file\"", log_path_.string()}));
  EXPECT_TRUE(rotatedHas(
      {"\"level\":\"error\"", "\"msg\":\"failed to reopen the audit file\"", audit.string()}));

  ASSERT_EQ(kill(getpid(), SIGTERM), 0);
  ASSERT_EQ(started.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(started.get());
  EXPECT_TRUE(rotatedHas({"GRPC-server has been stopped"}));  // still the old file
  EXPECT_FALSE(rotatedHas({"reopened the log and audit files"}));
  fs::remove(log_path_);
  fs::remove(audit);
}

TEST_F(StartServerTest, ServesOnBracketedIPv6Addresses) {
  const int port = FreePort();
  configure("tcp6", "[::1]", port);
  auto started = start();
  const std::string starting = fmt::format("starting GRPC-server at [::1]:{}", port);
  // The port can accept before the log line is written, so the loop waits for both, for at most
  // 1000 waits of 10 ms.
  for (int i = 0; i < 1000 && !(CanConnectIPv6(port) && logged("info", starting)); ++i) {
    ASSERT_EQ(started.wait_for(10ms), std::future_status::timeout)
        << started.get().error().message();
  }
  EXPECT_TRUE(CanConnectIPv6(port));
  EXPECT_TRUE(logged("info", starting)) << logText();
  ASSERT_EQ(kill(getpid(), SIGTERM), 0);
  EXPECT_TRUE(started.get());
}

TEST_F(StartServerTest, ReturnsListenErrorsAfterLoggingThem) {
  // Port 0 lets the system pick a free port, and `taken` stays open through the test so that
  // binding the port again must fail.
  auto taken = lib::grpcutil::Listen("tcp4", "127.0.0.1:0");
  ASSERT_TRUE(taken);
  const std::string taken_address = taken->Address();
  const int taken_port = std::stoi(taken_address.substr(taken_address.rfind(':') + 1));
  // The cases are a busy port, an IPv6 address without brackets (joined with its port it reads
  // "::1:1234", where the port cannot be told apart), a port one above the largest, 65535, and a
  // network that Listen does not know.
  struct Case {
    std::string protocol;
    std::string ip;
    int64_t port;
    std::string listen_error;
  } cases[] = {
      {"tcp", "127.0.0.1", taken_port,
       fmt::format("listen tcp {}: bind: address already in use", taken_address)},
      {"tcp", "::1", 1234, "listen tcp: address ::1:1234: too many colons in address"},
      {"tcp", "127.0.0.1", 65536, "listen tcp: address 65536: invalid port"},
      {"unix", "", 63200, "listen unix: unknown network unix"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.listen_error);
    configure(c.protocol, c.ip, c.port);
    auto started = StartServer(*log_, interrupt_);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message(),
              "error starting GRPC server: failed to listen: " + c.listen_error);
    EXPECT_TRUE(logged("error", "failed to listen", "\"error\":\"" + c.listen_error + "\""));
    EXPECT_TRUE(logged("error", "error starting GRPC server",
                       "\"error\":\"failed to listen: " + c.listen_error + "\""));
    EXPECT_TRUE(hasDefaultDisposition(SIGTERM));
  }
}

TEST_F(StartServerTest, ReturnsBuildErrorsWithoutFallingBack) {
  configure("tcp", "127.0.0.1", FreePort());
  fs::create_directories("/etc/kubernetes/pki/mtls");
  // The presence of this file alone selects mutual TLS. Its text is not parsed here, since
  // NewMTLSServer reads the CA bundle first and that file is missing.
  std::ofstream("/etc/kubernetes/pki/mtls/mtls-server-masters.crt") << "certificate";
  auto started = StartServer(*log_, interrupt_);
  ASSERT_FALSE(started);
  const std::string bundle = "/etc/kubernetes/pki/mtls/mtls-ca-bundle.crt";
  EXPECT_EQ(started.error().message(),
            "error starting GRPC server: failed to create mTLS GRPC-server: failed to read clients "
            "CA certificate from \"" +
                bundle + "\": open " + bundle + ": no such file or directory");
  EXPECT_TRUE(logged("info", "mTLS certificates found, starting secure GRPC-server"));
  EXPECT_FALSE(logged("debug", "wait for interrupt"));
}

// SIGINT takes the slot, so the SIGTERM sent after it is dropped; receiving the first frees the
// slot, and a later SIGTERM gets through.
TEST(SignalQueueTest, HoldsOneSignalAndDropsTheRest) {
  SignalQueue queue;
  ASSERT_TRUE(queue.Notify({SIGTERM, SIGINT}));
  SignalQueue other;
  EXPECT_FALSE(other.Notify({SIGTERM}));
  EXPECT_FALSE(queue.TryReceive());
  kill(getpid(), SIGINT);
  kill(getpid(), SIGTERM);
  auto first = queue.TryReceive();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->String(), "interrupt");
  EXPECT_FALSE(queue.TryReceive());
  kill(getpid(), SIGTERM);
  auto second = queue.TryReceive();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->String(), "terminated");
  queue.Stop();
  EXPECT_TRUE(hasDefaultDisposition(SIGTERM));
  // Stop has cleared the owner, so the queue refused earlier can now subscribe.
  EXPECT_TRUE(other.Notify({SIGTERM}));
}

// Queues of different signals live side by side, each with its own slot.
TEST(SignalQueueTest, QueuesOfDifferentSignalsEachHoldOne) {
  SignalQueue termination;
  ASSERT_TRUE(termination.Notify({SIGTERM}));
  SignalQueue hangup;
  ASSERT_TRUE(hangup.Notify({SIGHUP}));
  // The refusal must leave the queue's own SIGHUP subscription in place, which the signals below
  // rely on.
  EXPECT_FALSE(hangup.Notify({SIGTERM})) << "SIGTERM belongs to the other queue";
  kill(getpid(), SIGHUP);
  kill(getpid(), SIGHUP);
  kill(getpid(), SIGTERM);
  auto hup = hangup.TryReceive();
  ASSERT_TRUE(hup);
  EXPECT_EQ(hup->Number, SIGHUP);
  EXPECT_FALSE(hangup.TryReceive()) << "the second SIGHUP found the slot taken";
  auto term = termination.TryReceive();
  ASSERT_TRUE(term);
  EXPECT_EQ(term->Number, SIGTERM);
  hangup.Stop();
  termination.Stop();
  EXPECT_TRUE(hasDefaultDisposition(SIGHUP));
  EXPECT_TRUE(hasDefaultDisposition(SIGTERM));
}

}  // namespace
}  // namespace kestrune::app
