// Floods against the real kestrune binary on loopback: thousands of idle
// connections that never speak or that open HTTP/2 and then idle, and a
// thousand concurrent deliveries of just under 4 MiB. A real peer must still get its health check
// and delivery through, every call must be answered, the tree on disk must only ever hold whole
// deliveries, and the daemon's memory must stay bounded and come back.
//
// KESTRUNE_FLOOD_DELIVERIES sets the number of concurrent deliveries (default
// 1000).
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <grpcpp/generic/generic_stub.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "reliability/support.h"
#include "testing/private_tree.h"

namespace kestrune::reliability {
namespace {

using namespace std::chrono_literals;

constexpr size_t kMaxRequest = 4 << 20;  // the server's largest request message
constexpr int kIdleConnections = 5000;
// The daemon's resident memory never exceeds this during the delivery flood
// (docs/operations.md).
constexpr long kPeakBoundKiB = 256 * 1024;
// After the flood the daemon's resident memory is back within this of idle.
constexpr long kSettledSlackKiB = 16 * 1024;

int floodDeliveries() {
  const char* count = std::getenv("KESTRUNE_FLOOD_DELIVERIES");
  return count != nullptr ? std::atoi(count) : 1000;
}

// Raises this process's soft limit on open files to its hard one; returns it.
rlim_t raiseOwnOpenFilesLimit() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  return limit.rlim_cur;
}

// A TCP connection to the loopback `port` that never sends a byte; -1 when
// it could not be made within a few seconds.
int idleConnection(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const timeval limit{.tv_sec = 5, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(static_cast<uint16_t>(port));
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int portOf(const std::string& address) { return std::stoi(address.substr(address.rfind(':') + 1)); }

class FloodTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::ResetKubernetesTree(); }

  // Starts the daemon as systemd would without the unit's own limit: with a
  // soft limit of 1024 open files.
  static std::unique_ptr<Daemon> startDaemon(const std::string& name) {
    auto daemon = std::make_unique<Daemon>(
        DaemonOpts{.dir = testing::ScratchDir() + "/" + name, .open_files = 1024});
    EXPECT_TRUE(daemon->WaitServing(30s));
    return daemon;
  }
};

TEST_F(FloodTest, IdleConnectionsLeaveRoomForARealPeer) {
  const rlim_t own_limit = raiseOwnOpenFilesLimit();
  if (own_limit < kIdleConnections + 1024) GTEST_SKIP() << "open files limited to " << own_limit;
  const auto daemon = startDaemon("idle-flood");
  // The daemon raised its soft limit to the hard one it inherited from here.
  EXPECT_EQ(daemon->OpenFilesLimit(), static_cast<long>(own_limit));
  const int base_fds = daemon->OpenFds();

  std::vector<int> idle;
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (idle.size() < kIdleConnections && std::chrono::steady_clock::now() < deadline) {
    const int fd = idleConnection(portOf(daemon->address()));
    if (fd >= 0) idle.push_back(fd);
  }
  EXPECT_EQ(idle.size(), static_cast<size_t>(kIdleConnections));
  const int flooded_fds = daemon->OpenFds();

  // Held open all along, they take neither the peer's connection nor the
  // descriptors its delivery needs.
  const auto peer = Dial(daemon->address());
  EXPECT_TRUE(Serving(peer, 10s));
  MasterPKIResponse response;
  const auto status =
      Deliver(peer, TaskOf(testing::TestTree(0), "after-idle-flood", false), &response, 60s);
  EXPECT_TRUE(status.ok()) << status.error_code() << " " << status.error_message();
  EXPECT_EQ(response.code(), 0u);
  EXPECT_TRUE(Serving(peer, 10s));

  for (const int fd : idle) ::close(fd);
  std::cout << "[figures] " << idle.size() << " idle connections held: daemon fds " << base_fds
            << " before, " << flooded_fds << " while held, open files limit "
            << daemon->OpenFilesLimit() << "\n";
}

// A TCP connection from the loopback address `source` to the loopback `port`
// that sends the HTTP/2 client preface and an empty SETTINGS frame, as a
// gRPC client's would, and then says nothing; -1 when it could not be made
// within a few seconds.
int openedConnectionFrom(const char* source, int port) {
  static const std::string kOpening =
      std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string("\0\0\0\x04\0\0\0\0\0", 9);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const timeval limit{.tv_sec = 5, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
      ::send(fd, kOpening.data(), kOpening.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(kOpening.size())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The log lines of `daemon` that hold `needle`.
std::vector<std::string> logLinesWith(const Daemon& daemon, const std::string& needle) {
  std::vector<std::string> lines;
  std::istringstream log(daemon.Log());
  for (std::string line; std::getline(log, line);) {
    if (line.find(needle) != std::string::npos) lines.push_back(line);
  }
  return lines;
}

TEST_F(FloodTest, IdleHTTP2ConnectionsFromAnotherAddressLeaveRoomForARealPeer) {
  constexpr int kOpenFiles = 4096;
  const rlim_t own_limit = raiseOwnOpenFilesLimit();
  if (own_limit < kIdleConnections + 1024) GTEST_SKIP() << "open files limited to " << own_limit;
  // Under a hard limit of 4096 descriptors, fewer than the connections.
  Daemon daemon(DaemonOpts{.dir = testing::ScratchDir() + "/opened-flood",
                           .open_files = kOpenFiles,
                           .open_files_hard = kOpenFiles});
  ASSERT_TRUE(daemon.WaitServing(30s));
  ASSERT_EQ(daemon.OpenFilesLimit(), kOpenFiles);
  const int port = portOf(daemon.address());

  // They open HTTP/2 from 127.0.0.2 and then idle, held open all along.
  std::vector<int> opened;
  const auto flood_start = std::chrono::steady_clock::now();
  const auto deadline = flood_start + 120s;
  while (opened.size() < kIdleConnections && std::chrono::steady_clock::now() < deadline) {
    const int fd = openedConnectionFrom("127.0.0.2", port);
    if (fd >= 0) opened.push_back(fd);
  }
  const double flood_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - flood_start).count();
  EXPECT_EQ(opened.size(), static_cast<size_t>(kIdleConnections));
  const int flooded_fds = daemon.OpenFds();
  const long flooded_kib = daemon.ResidentKiB();

  // A real peer from 127.0.0.1, on a new connection.
  const auto peer = Dial(daemon.address());
  auto start = std::chrono::steady_clock::now();
  const testing::CheckResult health = testing::Check(peer, 5s * kSlowdown);
  const auto health_took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(health.serving) << health.status.error_code() << " " << health.status.error_message();
  start = std::chrono::steady_clock::now();
  MasterPKIResponse response;
  const auto status =
      Deliver(peer, TaskOf(testing::TestTree(0), "after-opened-flood", false), &response,
              15s * kSlowdown);
  const auto delivery_took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(status.ok()) << status.error_code() << " " << status.error_message();
  EXPECT_EQ(response.code(), 0u);

  // The connections closed to make room are told of once, with their number.
  EXPECT_TRUE(daemon.WaitForLog("closed connections to make room", 10s)) << daemon.Log();
  std::this_thread::sleep_for(2s);
  const auto shed = logLinesWith(daemon, "closed connections to make room");
  ASSERT_EQ(shed.size(), 1u) << daemon.Log();
  EXPECT_THAT(shed[0], ::testing::HasSubstr("\"level\":\"warn\""));
  EXPECT_THAT(shed[0],
              ::testing::HasSubstr("\"reason\":\"too many connections from one address\""));
  const size_t count_at = shed[0].find("\"count\":");
  ASSERT_NE(count_at, std::string::npos);
  const int closed = std::stoi(shed[0].substr(count_at + 8));
  EXPECT_GE(closed, kIdleConnections / 2);
  EXPECT_LT(closed, kIdleConnections);

  for (const int fd : opened) ::close(fd);
  std::cout << "[figures] " << opened.size() << " idle HTTP/2 connections from 127.0.0.2 in "
            << flood_seconds << " s under " << kOpenFiles << " open files: " << closed
            << " closed to make room; daemon fds " << flooded_fds << ", resident " << flooded_kib
            << " KiB; a real peer's health check took "
            << std::chrono::duration<double, std::milli>(health_took).count()
            << " ms and its delivery "
            << std::chrono::duration<double, std::milli>(delivery_took).count() << " ms\n";
}

// One raw MasterPKICall in flight on a channel of its own.
struct Call {
  std::shared_ptr<::grpc::Channel> channel;
  ::grpc::ClientContext context;
  ::grpc::ByteBuffer response;
  ::grpc::Status status;
  std::unique_ptr<::grpc::ClientAsyncResponseReader<::grpc::ByteBuffer>> reader;
};

TEST_F(FloodTest, ConcurrentLargeDeliveriesStayWithinTheMemoryBound) {
  const auto daemon = startDaemon("delivery-flood");
  // A valid tree of just under 4 MiB: text after the certificate's block is
  // not checked and is written as it is.
  MasterPKITask task = TaskOf(testing::TestTree(0), "flood", false);
  const std::string cert = task.api_server_cert();
  task.set_api_server_cert(cert + std::string(kMaxRequest - 64 - task.ByteSizeLong(), 'z') + "\n");
  ASSERT_LT(task.ByteSizeLong(), kMaxRequest);
  ASSERT_GT(task.ByteSizeLong(), kMaxRequest - 128);
  ASSERT_TRUE(Deliver(Dial(daemon->address()), task).ok());
  const Tree expected = SnapshotKubernetesTree();
  std::this_thread::sleep_for(1s);
  const long idle_kib = daemon->ResidentKiB();

  // Every call shares the one serialized request.
  const std::string bytes = task.SerializeAsString();
  ::grpc::Slice slice(bytes);
  const ::grpc::ByteBuffer request(&slice, 1);
  static const std::string kMethod = "/kestrune.Kestrune/MasterPKICall";
  ::grpc::CompletionQueue queue;
  std::vector<std::unique_ptr<Call>> calls;
  const int deliveries = floodDeliveries();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < deliveries; ++i) {
    auto call = std::make_unique<Call>();
    call->channel = Dial(daemon->address());
    call->context.set_deadline(std::chrono::system_clock::now() + 300s);
    call->reader = ::grpc::GenericStub(call->channel)
                       .PrepareUnaryCall(&call->context, kMethod, request, &queue);
    call->reader->StartCall();
    call->reader->Finish(&call->response, &call->status, call.get());
    calls.push_back(std::move(call));
  }
  int written = 0;
  int refused = 0;
  for (int answered = 0; answered < deliveries; ++answered) {
    void* tag = nullptr;
    bool ok = false;
    if (!queue.Next(&tag, &ok)) break;
    const auto* call = static_cast<Call*>(tag);
    if (call->status.error_code() == ::grpc::StatusCode::RESOURCE_EXHAUSTED) {
      ++refused;
      continue;
    }
    MasterPKIResponse response;
    ::grpc::ByteBuffer copy(call->response);
    const bool parsed =
        ::grpc::SerializationTraits<MasterPKIResponse>::Deserialize(&copy, &response).ok();
    if (call->status.ok() && parsed && response.code() == 0 && response.task_id() == "flood") {
      ++written;
    } else {
      ADD_FAILURE() << call->status.error_code() << " " << call->status.error_message();
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const long peak_kib = daemon->PeakResidentKiB();
  queue.Shutdown();
  void* tag = nullptr;
  bool ok = false;
  while (queue.Next(&tag, &ok)) {
  }
  calls.clear();

  EXPECT_GE(written, 1);
  EXPECT_EQ(SnapshotKubernetesTree(), expected) << "the tree is not the delivered one, whole";
  EXPECT_THAT(TemporaryFiles(), ::testing::IsEmpty());
  const auto peer = Dial(daemon->address());
  EXPECT_TRUE(Serving(peer));
  // The daemon gives freed memory back within seconds.
  long settled_kib = daemon->ResidentKiB();
  const auto settle_by = std::chrono::steady_clock::now() + 30s;
  while (settled_kib > idle_kib + kSettledSlackKiB &&
         std::chrono::steady_clock::now() < settle_by) {
    std::this_thread::sleep_for(500ms);
    settled_kib = daemon->ResidentKiB();
  }
  std::cout << "[figures] " << deliveries << " concurrent deliveries of " << bytes.size()
            << " bytes in " << seconds << " s: " << written << " written, " << refused
            << " refused; resident " << idle_kib << " KiB idle, peak " << peak_kib << " KiB, "
            << settled_kib << " KiB after\n";
  if (kMemoryIsMeasurable) {
    EXPECT_LE(peak_kib, kPeakBoundKiB);
    EXPECT_LE(settled_kib, idle_kib + kSettledSlackKiB);
  }
}

}  // namespace
}  // namespace kestrune::reliability
