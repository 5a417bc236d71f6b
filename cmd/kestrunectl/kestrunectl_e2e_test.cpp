// kestrunectl against the real daemon, started as systemd would start it:
// with NOTIFY_SOCKET set (a datagram socket bound here) and a fake systemctl
// first on PATH. Runs in the private /etc/kubernetes of the test main.
#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/kestrunectl/client.h"
#include "cmd/kestrunectl/ctl.h"
#include "cmd/kestrunectl/status.h"
#include "internal/pkg/file/layout.h"
#include "testing/private_tree.h"
#include "testing/testpki_tree.h"

namespace kestrune::ctl {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const fs::path& path, std::string_view contents, fs::perms perms = fs::perms(0644)) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << contents;
  fs::permissions(path, perms);
}

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}

struct RunResult {
  int exit_code;
  std::string out;
  std::string err;
};

RunResult run(std::vector<std::string> args) {
  args.insert(args.begin(), "kestrunectl");
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  std::ostringstream out, err;
  int code = Run(static_cast<int>(argv.size()), argv.data(), out, err);
  return {code, out.str(), err.str()};
}

// The daemon as a child process, with the service manager's side of
// sd_notify played by a datagram socket.
class Daemon {
 public:
  explicit Daemon(const fs::path& dir) : dir_(dir) {
    fs::create_directories(dir_ / "bin");
    writeFile(dir_ / "bin/systemctl",
              fmt::format("#!/bin/sh\necho \"$*\" >> '{}'\n", (dir_ / "systemctl.log").string()),
              fs::perms(0755));
    port_ = freePort();
    writeFile(dir_ / "kestrune.yaml",
              fmt::format("log:\n  file: {}\n  debug: true\nserver:\n  ip: 127.0.0.1\n  port: {}\n",
                          (dir_ / "kestrune.log").string(), port_));

    notify_fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::string path = (dir_ / "notify").string();
    path.copy(sa.sun_path, sizeof sa.sun_path - 1);
    ::unlink(path.c_str());
    EXPECT_EQ(::bind(notify_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);

    std::string env_path = (dir_ / "bin").string() + ":/usr/sbin:/usr/bin:/sbin:/bin";
    pid_ = ::fork();
    if (pid_ == 0) {
      int out = ::open((dir_ / "stderr").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      ::dup2(out, STDOUT_FILENO);
      ::dup2(out, STDERR_FILENO);
      ::setenv("NOTIFY_SOCKET", path.c_str(), 1);
      ::setenv("PATH", env_path.c_str(), 1);
      std::string config = (dir_ / "kestrune.yaml").string();
      ::execl(KESTRUNE_BINARY, "kestrune", "--config", config.c_str(), nullptr);
      ::_exit(127);
    }
  }

  ~Daemon() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(notify_fd_);
  }

  std::string addr() const { return fmt::format("127.0.0.1:{}", port_); }

  // The next sd_notify datagram, or "" after 10 seconds.
  std::string nextNotification() {
    pollfd p{notify_fd_, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return "";
    char buf[4096];
    ssize_t n = ::recv(notify_fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }

  // Sends SIGTERM and returns the exit status.
  int stop() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  std::string diagnostics() const {
    return "stderr:\n" + readFile(dir_ / "stderr") + "log:\n" + readFile(dir_ / "kestrune.log");
  }
  std::string restarts() const { return readFile(dir_ / "systemctl.log"); }
  std::string log() const { return readFile(dir_ / "kestrune.log"); }

 private:
  fs::path dir_;
  int port_ = 0;
  int notify_fd_ = -1;
  pid_t pid_ = -1;
};

// The complete test tree with mTLS material, laid out like
// /etc/kubernetes/pki: every file a delivery carries, with its mode.
void writeTree(const fs::path& dir) {
  for (const file::LayoutFile& file : file::LayoutFiles()) {
    if (file.source == nullptr) continue;
    writeFile(dir / file.path, testing::TestTree().Document(file.path), fs::perms(file.mode));
  }
}

TEST(EndToEndTest, ProbeDeliverAndServeMutualTLSAfterARestart) {
  testing::ResetKubernetesTree();
  fs::path scratch = fs::path(testing::ScratchDir()) / "e2e";
  fs::path tree = scratch / "tree";
  writeTree(tree);

  {
    Daemon daemon(scratch / "first");
    ASSERT_EQ(daemon.nextNotification(), "READY=1") << daemon.diagnostics();
    // READY=1 comes once the port accepts connections.
    RunResult health = run({"health", "--addr", daemon.addr()});
    EXPECT_EQ(health.exit_code, kExitOK) << health.err << daemon.diagnostics();
    EXPECT_EQ(health.out, "status: SERVING\n");

    RunResult deliver = run({"deliver", "--addr", daemon.addr(), "--from", tree.string(),
                             "--new-tree", "--task-id", "e2e-1"});
    EXPECT_EQ(deliver.exit_code, kExitOK) << deliver.err << daemon.diagnostics();
    EXPECT_EQ(deliver.out, "task_id: e2e-1\ncode: 0\nmessage: PKI tree is successfully written\n");
    EXPECT_EQ(readFile("/etc/kubernetes/pki/etcd/peer.crt"), readFile(tree / "etcd/peer.crt"));
    EXPECT_EQ(fs::status("/etc/kubernetes/pki/sa.pub").permissions(), fs::perms(0600));
    EXPECT_EQ(daemon.restarts(),
              "restart zv-master-adm.service\nrestart zv-master-health.service\n"
              "restart zv-registry-adm.service\n");

    // The installed tree is whole: check and status agree, the daemon did not warn.
    RunResult check = run({"check"});
    EXPECT_EQ(check.exit_code, kCheckOK) << check.out;
    EXPECT_EQ(check.out, "OK: /etc/kubernetes/pki: 44 files checked, no problems\n");
    RunResult described = run({"status", "-o", "json"});
    EXPECT_EQ(described.exit_code, kExitOK) << described.err;
    EXPECT_THAT(described.out, HasSubstr("\"status\": \"ok\""));
    EXPECT_THAT(daemon.log(), Not(HasSubstr("installed PKI tree has problems")));

    // Swapped keys pass the daemon's checks: it writes them, says so, and
    // warns; check finds them.
    fs::path swapped = scratch / "swapped";
    fs::copy(tree, swapped, fs::copy_options::recursive);
    fs::copy_file(tree / "scheduler.key", swapped / "proxy.key",
                  fs::copy_options::overwrite_existing);
    fs::copy_file(tree / "proxy.key", swapped / "scheduler.key",
                  fs::copy_options::overwrite_existing);
    deliver = run({"deliver", "--addr", daemon.addr(), "--from", swapped.string()});
    EXPECT_EQ(deliver.exit_code, kExitOK) << deliver.err;
    EXPECT_THAT(daemon.log(), HasSubstr("\"msg\":\"installed PKI tree has problems\""));
    EXPECT_THAT(daemon.log(), HasSubstr("\"problems\":[\"scheduler.key: key-mismatch\","
                                        "\"proxy.key: key-mismatch\"]"));
    check = run({"check", "--dir", "/etc/kubernetes/pki"});
    EXPECT_EQ(check.exit_code, kCheckCritical);
    EXPECT_EQ(check.out,
              "CRITICAL: scheduler.key: key-mismatch: its public half is not the one in "
              "scheduler.crt\nCRITICAL: proxy.key: key-mismatch: its public half is not the one "
              "in proxy.crt\n");

    fs::path wrong = scratch / "wrong";
    fs::copy(tree, wrong, fs::copy_options::recursive);
    fs::copy_file(tree / "scheduler.crt", wrong / "proxy.crt",
                  fs::copy_options::overwrite_existing);
    deliver = run({"deliver", "--addr", daemon.addr(), "--from", wrong.string()});
    EXPECT_EQ(deliver.exit_code, kExitRPC);
    EXPECT_EQ(deliver.err,
              "error: delivery failed: UNKNOWN: unable to write PKI tree on the filesystem: got "
              "invalid CN for /etc/kubernetes/pki/proxy.crt: wanted system:kube-proxy but got "
              "system:kube-scheduler\n");

    // SIGTERM: STOPPING=1, then an orderly exit.
    int status = daemon.stop();
    EXPECT_EQ(daemon.nextNotification(), "STOPPING=1");
    EXPECT_EQ(status, 0) << daemon.diagnostics();
  }

  // Started again on the delivered mTLS material, it serves mutual TLS only.
  Daemon daemon(scratch / "second");
  ASSERT_EQ(daemon.nextNotification(), "READY=1") << daemon.diagnostics();
  EXPECT_EQ(run({"health", "--addr", daemon.addr()}).exit_code, kExitConnect);
  RunResult health =
      run({"health", "--addr", daemon.addr(), "--ca", "/etc/kubernetes/pki/mtls/mtls-ca-bundle.crt",
           "--cert", "/etc/kubernetes/pki/mtls/mtls-client-masters.crt", "--key",
           "/etc/kubernetes/pki/mtls/mtls-client-masters.key"});
  EXPECT_EQ(health.exit_code, kExitOK) << health.err << daemon.diagnostics();
  EXPECT_EQ(daemon.stop(), 0) << daemon.diagnostics();
}

}  // namespace
}  // namespace kestrune::ctl
