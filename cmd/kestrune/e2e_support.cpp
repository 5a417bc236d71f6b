/*
 * Starts the kestrune binary as a child process and supplies the PKI material and gRPC clients
 * used to talk to it. The two sides share one directory: the configuration goes in before the
 * spawn, and the log and standard error are read back from it. Waiting is done by polling against
 * a steady-clock deadline. The wait status, once collected, is kept in the Daemon and decides
 * whether its destructor still has a process to kill. A caller builds a Daemon, waits until it
 * accepts connections, and then dials it with credentials taken from a Delivery.
 */
#include "cmd/kestrune/e2e_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace kestrune::testing {
namespace {

using namespace std::chrono_literals;

// A file that can't be opened reads as empty text, so the log can be polled before the daemon has
// created it.
std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The message ends with the text for errno, so errno must still hold the failure when this is
// called.
[[noreturn]] void die(const std::string& what) {
  std::perror(what.c_str());
  std::abort();
}

bool canConnect(int port) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(static_cast<uint16_t>(port));
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

// The port is left at zero in the bind, which makes the kernel choose a free one; getsockname then
// writes the choice back into the same structure.
int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof in;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&in), &len) != 0) {
    die("free port");
  }
  ::close(fd);
  return ntohs(in.sin_port);
}

Daemon::Daemon(const std::string& dir, int port, const std::string& ip, bool debug,
               const std::string& extra)
    : dir_(dir), address_(ip + ":" + std::to_string(port)), port_(port) {
  // The directory must already exist. The temporary stream is closed at the end of its statement,
  // so the file is complete before the child starts. The extra text follows a newline and so
  // starts at column zero, as a top-level YAML section needs.
  const std::string config = dir_ + "/kestrune.yaml";
  std::ofstream(config) << "log:\n  file: " << dir_
                        << "/kestrune.log\n  debug: " << (debug ? "true" : "false") << "\n"
                        << "server:\n  protocol: tcp\n  ip: \"" << ip << "\"\n  port: " << port
                        << "\n"
                        << extra;
  // A log left by an earlier daemon in the same directory would let WaitForLog match old lines.
  std::remove((dir_ + "/kestrune.log").c_str());

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, (dir_ + "/stdout").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, (dir_ + "/stderr").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // The argument array needs writable char pointers, so the strings are locals that outlive the
  // spawn call.
  std::string binary = KESTRUNE_BINARY;
  std::string option = "--config";
  std::string value = config;
  char* argv[] = {binary.data(), option.data(), value.data(), nullptr};
  if (const int rc = posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv, environ);
      rc != 0) {
    // posix_spawn returns its error number instead of setting errno, which is where perror looks.
    errno = rc;
    die("spawn " + binary);
  }
  posix_spawn_file_actions_destroy(&actions);
}

// A process already reaped is not signalled, since its pid may belong to another by then. After
// the kill, Wait reaps the child so that no zombie stays behind.
Daemon::~Daemon() {
  if (!status_) {
    ::kill(pid_, SIGKILL);
    Wait(10s);
  }
}

void Daemon::Signal(int number) const { ::kill(pid_, number); }

// A child can be reaped only once, so the status is cached and later calls return it at once. The
// value is the raw wait status: an exit with 1 appears as 256 on Linux and needs WIFEXITED and
// WEXITSTATUS. A zero timeout still checks once.
std::optional<int> Daemon::Wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!status_) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      status_ = status;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(1ms);
  }
  return status_;
}

bool Daemon::WaitUntilAccepting(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (canConnect(port_)) return true;
    // A daemon that died during start-up ends the wait early, and its status is recorded on the
    // way.
    if (Wait(0ms)) return false;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// Rereads the whole log on each pass and does not notice the process ending, so a dead daemon
// costs the full timeout.
bool Daemon::WaitForLog(std::string_view needle, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (Log().find(needle) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::string Daemon::Log() const { return readText(dir_ + "/kestrune.log"); }
std::string Daemon::Stderr() const { return readText(dir_ + "/stderr"); }

long Daemon::ResidentKiB() const {
  std::istringstream status(readText("/proc/" + std::to_string(pid_) + "/status"));
  for (std::string line; std::getline(status, line);) {
    // The prefix is six characters long; stol skips the blanks after it and stops at the unit, so
    // "VmRSS: 5120 kB" gives 5120. A process without that line, such as a zombie, gives -1.
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

Delivery NewDelivery(const std::string& task_id) {
  Delivery d;
  // One key serves every certificate outside the mTLS set, so each certificate field below is
  // paired with this same key.
  const std::string& key = SharedRsaKeyPem();
  const auto cert = [&](const char* cn) {
    CertOptions options;
    options.cn = cn;
    options.key_pem = key;
    return NewCert(options).cert_pem;
  };
  const auto ca = [&](const char* cn) { return NewCA(cn, key).cert_pem; };

  kestrune::MasterPKITask& t = d.task;
  t.set_task_id(task_id);
  t.set_new_pki_tree(true);
  t.set_root_ca_cert(ca("kubernetes"));
  t.set_root_ca_key(key);
  t.set_front_proxy_ca_cert(ca("front-proxy-ca"));
  t.set_front_proxy_ca_key(key);
  t.set_etcd_ca_cert(ca("etcd-ca"));
  t.set_etcd_ca_key(key);
  t.set_cilium_ca_cert(ca("cilium-ca"));
  t.set_cilium_ca_key(key);
  t.set_service_account_private_key(key);
  t.set_api_server_cert(cert("kube-apiserver"));
  t.set_api_server_key(key);
  t.set_controller_manager_cert(cert("system:kube-controller-manager"));
  t.set_controller_manager_key(key);
  t.set_scheduler_cert(cert("system:kube-scheduler"));
  t.set_scheduler_key(key);
  t.set_proxy_cert(cert("system:kube-proxy"));
  t.set_proxy_key(key);
  t.set_admin_cert(cert("kube-admin"));
  t.set_admin_key(key);
  t.set_kubelet_client_cert(cert("kube-apiserver-kubelet-client"));
  t.set_kubelet_client_key(key);
  t.set_front_proxy_client_cert(cert("front-proxy-client"));
  t.set_front_proxy_client_key(key);
  t.set_etcd_server_cert(cert("etcd-server"));
  t.set_etcd_server_key(key);
  t.set_etcd_peer_cert(cert("etcd-peer"));
  t.set_etcd_peer_key(key);
  t.set_etcd_healthcheck_cert(cert("kube-etcd-healthcheck-client"));
  t.set_etcd_healthcheck_key(key);
  t.set_etcd_api_client_cert(cert("kube-apiserver-etcd-client"));
  t.set_etcd_api_client_key(key);
  t.set_cilium_hubble_base_cert(cert("cilium-hubble-base"));
  t.set_cilium_hubble_base_key(key);
  t.set_cilium_hubble_relay_cert(cert("cilium-hubble-relay"));
  t.set_cilium_hubble_relay_key(key);

  // The mTLS authorities don't use the shared key. The server and client certificates come from
  // the cluster CA, while api_hosts_client comes from the other CA and is not part of the task.
  // The task carries the API hosts CA's certificate but not its key.
  d.cluster_ca = NewCA("mtls-cluster-ca");
  d.api_hosts_ca = NewCA("mtls-api-hosts-ca");
  d.server =
      NewLeaf("mtls-server-masters", d.cluster_ca, /*client_auth=*/true, /*server_auth=*/true);
  d.client =
      NewLeaf("mtls-client-masters", d.cluster_ca, /*client_auth=*/true, /*server_auth=*/false);
  d.api_hosts_client = NewLeaf("api-host", d.api_hosts_ca, true, false);
  t.set_mtls_cluster_ca_cert(d.cluster_ca.cert_pem);
  t.set_mtls_cluster_ca_key(d.cluster_ca.key_pem);
  t.set_mtls_api_hosts_ca_cert(d.api_hosts_ca.cert_pem);
  t.set_mtls_server_masters_cert(d.server.cert_pem);
  t.set_mtls_server_masters_key(d.server.key_pem);
  t.set_mtls_client_masters_cert(d.client.cert_pem);
  t.set_mtls_client_masters_key(d.client.key_pem);
  return d;
}

std::shared_ptr<::grpc::ChannelCredentials> MTLSClient(const Delivery& delivery,
                                                       const KeyPair* client) {
  ::grpc::SslCredentialsOptions options;
  options.pem_root_certs = delivery.cluster_ca.cert_pem;
  if (client != nullptr) {
    options.pem_private_key = client->key_pem;
    options.pem_cert_chain = client->cert_pem;
  }
  return ::grpc::SslCredentials(options);
}

std::shared_ptr<::grpc::Channel> Dial(
    const std::string& address, const std::shared_ptr<::grpc::ChannelCredentials>& credentials) {
  // The channel connects lazily, so a wrong address or a refused handshake shows up in the first
  // call, not here.
  return ::grpc::CreateChannel(address, credentials);
}

CheckResult Check(const std::shared_ptr<::grpc::Channel>& channel,
                  std::chrono::milliseconds timeout) {
  auto stub = ::grpc::health::v1::Health::NewStub(channel);
  ::grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + timeout);
  ::grpc::health::v1::HealthCheckRequest request;
  ::grpc::health::v1::HealthCheckResponse response;
  CheckResult result;
  result.status = stub->Check(&ctx, request, &response);
  // A failed call leaves the response at its default, UNKNOWN, so serving stays false without a
  // look at the status.
  result.serving = response.status() == ::grpc::health::v1::HealthCheckResponse::SERVING;
  return result;
}

}  // namespace kestrune::testing
