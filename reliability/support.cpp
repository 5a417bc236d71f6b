#include "reliability/support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grpcpp/impl/codegen/client_unary_call.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

#include "grpc/health/v1/health.grpc.pb.h"
#include "testing/testpki_task.h"

extern char** environ;

namespace kestrune::reliability {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kTree[] = "/etc/kubernetes";

[[noreturn]] void die(const std::string& what) {
  std::perror(what.c_str());
  std::abort();
}

std::string configText(const DaemonOpts& opts, int port) {
  std::ostringstream text;
  text << "log:\n  file: \"" << opts.log_file << "\"\n  debug: " << (opts.debug ? "true" : "false")
       << "\nserver:\n  protocol: tcp\n  ip: 127.0.0.1\n  port: " << port << "\n";
  return text.str();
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

// The figure in KiB of the line of /proc/<pid>/status that starts with `key`.
long statusKiB(pid_t pid, std::string_view key) {
  std::istringstream status(ReadFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(key)) return std::stol(line.substr(key.size()));
  }
  return -1;
}

::grpc::ClientContext* withDeadline(::grpc::ClientContext& context,
                                    std::chrono::milliseconds timeout) {
  context.set_deadline(std::chrono::system_clock::now() + timeout);
  return &context;
}

}  // namespace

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

Daemon::Daemon(DaemonOpts opts) : opts_(std::move(opts)) {
  if (opts_.log_file.empty()) opts_.log_file = opts_.dir + "/kestrune.log";
  fs::create_directories(opts_.dir);
  std::string config = opts_.config;
  if (config.empty()) {
    port_ = FreePort();
    address_ = "127.0.0.1:" + std::to_string(port_);
    config = configText(opts_, port_);
  }
  const std::string config_path = opts_.dir + "/kestrune.yaml";
  std::ofstream(config_path) << config;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, (opts_.dir + "/stdout").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, (opts_.dir + "/stderr").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::string binary = KESTRUNE_BINARY;
  std::string option = "--config";
  std::vector<char*> argv = {binary.data(), option.data(), const_cast<char*>(config_path.c_str()),
                             nullptr};
  // prlimit(1) sets the limit on itself and runs the daemon in its place.
  std::string prlimit = "/usr/bin/prlimit";
  std::string nofile = "--nofile=" + std::to_string(opts_.open_files) + ":";
  if (opts_.open_files > 0) argv.insert(argv.begin(), {prlimit.data(), nofile.data()});
  if (const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
      rc != 0) {
    errno = rc;
    die(std::string("spawn ") + argv[0]);
  }
  posix_spawn_file_actions_destroy(&actions);
}

Daemon::~Daemon() {
  if (!status_) {
    ::kill(pid_, SIGKILL);
    Wait(30s);
  }
}

void Daemon::Signal(int number) const { ::kill(pid_, number); }

std::optional<int> Daemon::Wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!status_) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      status_ = status;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(2ms);
  }
  return status_;
}

bool Daemon::WaitServing(std::chrono::milliseconds timeout) {
  // A channel that fails to connect backs off for a second or more, so the
  // port is polled directly until it accepts.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!canConnect(port_)) {
    if (Wait(0ms) || std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return Serving(Dial(address_), timeout);
}

std::string Daemon::Log() const { return ReadFile(opts_.log_file); }
std::string Daemon::Stderr() const { return ReadFile(opts_.dir + "/stderr"); }

long Daemon::ResidentKiB() const { return statusKiB(pid_, "VmRSS:"); }
long Daemon::PeakResidentKiB() const { return statusKiB(pid_, "VmHWM:"); }

long Daemon::OpenFilesLimit() const {
  std::istringstream limits(ReadFile("/proc/" + std::to_string(pid_) + "/limits"));
  for (std::string line; std::getline(limits, line);) {
    // "Max open files            1024                 524288               files"
    if (line.starts_with("Max open files")) return std::stol(line.substr(26));
  }
  return -1;
}

int Daemon::OpenFds() const {
  std::error_code error;
  int count = 0;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid_) + "/fd", error), end;
       !error && it != end; it.increment(error)) {
    ++count;
  }
  return count;
}

std::shared_ptr<::grpc::Channel> Dial(const std::string& address) {
  ::grpc::ChannelArguments args;
  // A channel of its own: gRPC would otherwise share one connection between
  // channels with equal arguments.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  args.SetMaxReceiveMessageSize(-1);
  args.SetMaxSendMessageSize(-1);
  return ::grpc::CreateCustomChannel(address, ::grpc::InsecureChannelCredentials(), args);
}

std::shared_ptr<::grpc::Channel> DialMTLS(const std::string& address, const std::string& roots_pem,
                                          const std::string& cert_pem, const std::string& key_pem) {
  ::grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  args.SetMaxReceiveMessageSize(-1);
  args.SetMaxSendMessageSize(-1);
  ::grpc::SslCredentialsOptions tls;
  tls.pem_root_certs = roots_pem;
  tls.pem_cert_chain = cert_pem;
  tls.pem_private_key = key_pem;
  const std::string port = address.substr(address.rfind(':') + 1);
  return ::grpc::CreateCustomChannel("localhost:" + port, ::grpc::SslCredentials(tls), args);
}

::grpc::Status RawCall(const std::shared_ptr<::grpc::Channel>& channel, const std::string& method,
                       const std::string& request, std::string* response,
                       std::chrono::milliseconds timeout) {
  const ::grpc::internal::RpcMethod rpc(method.c_str(), ::grpc::internal::RpcMethod::NORMAL_RPC);
  ::grpc::ClientContext context;
  ::grpc::Slice slice(request);
  const ::grpc::ByteBuffer request_buffer(&slice, 1);
  ::grpc::ByteBuffer response_buffer;
  const auto status = ::grpc::internal::BlockingUnaryCall<::grpc::ByteBuffer, ::grpc::ByteBuffer>(
      channel.get(), rpc, withDeadline(context, timeout), request_buffer, &response_buffer);
  if (status.ok() && response != nullptr) {
    std::vector<::grpc::Slice> slices;
    (void)response_buffer.Dump(&slices);
    for (const auto& s : slices) {
      response->append(reinterpret_cast<const char*>(s.begin()), s.size());
    }
  }
  return status;
}

::grpc::Status Deliver(const std::shared_ptr<::grpc::Channel>& channel, const MasterPKITask& task,
                       MasterPKIResponse* response, std::chrono::milliseconds timeout) {
  const auto stub = Kestrune::NewStub(channel);
  ::grpc::ClientContext context;
  MasterPKIResponse ignored;
  return stub->MasterPKICall(withDeadline(context, timeout), task,
                             response != nullptr ? response : &ignored);
}

bool Serving(const std::shared_ptr<::grpc::Channel>& channel, std::chrono::milliseconds timeout) {
  const auto stub = ::grpc::health::v1::Health::NewStub(channel);
  ::grpc::ClientContext context;
  ::grpc::health::v1::HealthCheckRequest request;
  ::grpc::health::v1::HealthCheckResponse response;
  return stub->Check(withDeadline(context, timeout), request, &response).ok() &&
         response.status() == ::grpc::health::v1::HealthCheckResponse::SERVING;
}

MasterPKITask TaskOf(const testing::TestPKITree& tree, const std::string& task_id, bool with_mtls) {
  MasterPKITask task = testing::ToMasterPKITask(tree, /*newPKITree=*/true, with_mtls);
  task.set_task_id(task_id);
  return task;
}

Tree SnapshotTree() {
  Tree files;
  std::error_code error;
  for (fs::recursive_directory_iterator it(kTree, error), end; !error && it != end;
       it.increment(error)) {
    if (it->is_regular_file()) files[it->path()] = ReadFile(it->path());
  }
  return files;
}

std::vector<std::string> TemporaryFiles() {
  std::vector<std::string> found;
  std::error_code error;
  for (fs::recursive_directory_iterator it(kTree, error), end; !error && it != end;
       it.increment(error)) {
    if (it->path().filename().string().find(".tmp-") != std::string::npos) {
      found.push_back(it->path());
    }
  }
  return found;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace kestrune::reliability
