// Floods one level down, in HTTP/2 and TLS, against the real kestrune binary
// on loopback, played with the raw HTTP/2 client: rapid reset, large header
// lists (literal, and amplified through one HPACK table entry), calls that
// send their headers and stall, a flood of TLS ClientHellos; and the
// overlapping deliveries of ordinary use that defenses must not refuse. No
// flood may wedge or swell the daemon, and a real peer's health check and
// delivery must get through during or right after each one.
//
// Every daemon runs in a pids cgroup of its own, so that a daemon that
// spawns threads without bound meets that cgroup's limit, not the machine's.
// Each test prints its figures ("[figures] ...").
//
// The sizes and durations below can be shortened for a quick run:
//   KESTRUNE_H2FLOOD_RESET_SECONDS      rapid-reset burst per method (10)
//   KESTRUNE_H2FLOOD_LITERAL_STREAMS    streams with a 1 MiB literal header list (300;
//                                       60 under the sanitizers)
//   KESTRUNE_H2FLOOD_AMPLIFIED_STREAMS  stalled streams with amplified header lists (1500)
//   KESTRUNE_H2FLOOD_STALL_SECONDS      how long the stalled calls hold on (30)
//   KESTRUNE_H2FLOOD_DELIVERIES         overlapping deliveries of a full tree (40)
//   KESTRUNE_H2FLOOD_SMALL_REQUESTS     overlapping small requests (1000)
//   KESTRUNE_H2FLOOD_HELLO_SECONDS      ClientHello flood (40)
//   KESTRUNE_H2FLOOD_HELLO_RATE         new connections per second in it (1250)
//   KESTRUNE_H2FLOOD_SPREAD_SECONDS     ClientHello flood from 8 addresses, all silent (10)
//   KESTRUNE_H2FLOOD_SPREAD_RATE        new connections per second in it (2000)
#include <gmock/gmock.h>
#include <grpcpp/generic/generic_stub.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <sstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "reliability/support.h"
#include "testing/daemon_fixture.h"
#include "testing/delivery.h"
#include "testing/h2raw.h"

namespace kestrune::reliability {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::H2Connection;
using testing::H2Endpoint;
using testing::H2Frame;
using testing::UsagePeaks;
using testing::UsageSampler;

// The most tasks (threads count) of a daemon's pids cgroup.
constexpr long kPidsMax = 2048;
// Bounds the daemon keeps under every flood.
constexpr long kMaxThreads = 256;
// A reset flood piles up calls inside gRPC until the daemon's memory ceiling
// sheds it; by then it may have grown past the ceiling by a few hundred MB
// (measured peaks 450 to 610 MB on two loaded cores, where the goal is 512).
constexpr long kResetPeakKiB = 1024 * 1024;
constexpr long kHeaderPeakKiB = 256 * 1024;
constexpr long kHelloPeakKiB = 256 * 1024;
// How soon after a rapid-reset burst a real peer is served (the goal is 3 s;
// measured 0.4 to 2.1 s, and up to 8 s on a machine busy with builds). The
// bounds on a real peer's answers hold for the normal build; they stretch by
// kSlowdown under the sanitizers.
constexpr auto kResetRecoveryBound = 10s * kSlowdown;
// How long after a burst the daemon is watched: its recovery is waited for
// (to tell its time), and its threads and memory sampled all along, since a
// backlog of reset calls may reach the worker threads many seconds later.
constexpr auto kAftermath = 30s;
// While calls stall: bounds on a real peer's delivery and health check.
constexpr auto kStalledDeliveryBound = 15s * kSlowdown;
constexpr auto kStalledCheckBound = 5s * kSlowdown;
// During the ClientHello flood: the bound on a health check.
constexpr auto kHelloCheckBound = 1s * kSlowdown;

// The flood sizes and durations (see the top of the file).
constexpr int kResetSeconds = 10;
constexpr int kResetConnections = 2;
// Under the sanitizers the 300 MiB of the full flood take minutes to go
// through (50 times longer than in a normal build) and no memory bound is
// checked; a fifth of it still meets every defense the flood meets.
constexpr int kLiteralStreams = kMemoryIsMeasurable ? 300 : 60;
constexpr size_t kLiteralHeaderBytes = 1 << 20;
constexpr int kAmplifiedStreams = 1500;
constexpr size_t kAmplifiedEntryBytes = 4000;
constexpr size_t kAmplifiedReferences = (1 << 20) / kAmplifiedEntryBytes;
constexpr int kStalledCalls = 16;
constexpr uint32_t kStalledDeclaredBytes = 4 << 20;
constexpr size_t kStalledSentBytes = 1024;
constexpr int kStallSeconds = 30;
constexpr int kDeliveries = 40;
constexpr int kSmallRequests = 1000;
constexpr int kSmallRequestChannels = 10;
constexpr int kHelloSeconds = 40;
constexpr int kHelloRate = 1250;
// The ClientHello flood from many addresses: how many, and its total rate.
constexpr int kSpreadSources = 8;
constexpr int kSpreadSeconds = 10;
constexpr int kSpreadRate = 2000;
// How long a silent ClientHello connection is held: past the daemon's bound
// on finishing a handshake.
constexpr auto kHelloHold = 12s;

// The attacker's address; real peers come from 127.0.0.1.
constexpr char kAttackerAddress[] = "127.0.0.2";
// The answer to a delivery whose root CA certificate is no PEM.
constexpr char kNotPEMError[] =
    "unable to write PKI tree on the filesystem: error checking cert: unable to decode provided "
    "certificate";

int fromEnvironment(const char* name, int fallback) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::atoi(value) : fallback;
}

// A status in words: its code's name and its message.
std::string describe(const ::grpc::Status& status) {
  static constexpr const char* kNames[] = {"OK",
                                           "CANCELLED",
                                           "UNKNOWN",
                                           "INVALID_ARGUMENT",
                                           "DEADLINE_EXCEEDED",
                                           "NOT_FOUND",
                                           "ALREADY_EXISTS",
                                           "PERMISSION_DENIED",
                                           "RESOURCE_EXHAUSTED",
                                           "FAILED_PRECONDITION",
                                           "ABORTED",
                                           "OUT_OF_RANGE",
                                           "UNIMPLEMENTED",
                                           "INTERNAL",
                                           "UNAVAILABLE",
                                           "DATA_LOSS",
                                           "UNAUTHENTICATED"};
  const auto code = static_cast<size_t>(status.error_code());
  const std::string name = code < std::size(kNames) ? kNames[code] : std::to_string(code);
  return status.error_message().empty() ? name : name + ": " + status.error_message();
}

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

long mib(long kib) { return kib / 1024; }

long perSecond(uint64_t count, double seconds) {
  return static_cast<long>(static_cast<double>(count) / seconds);
}

int portOf(const Daemon& daemon) {
  return std::stoi(daemon.address().substr(daemon.address().rfind(':') + 1));
}

// The daemon's state in words for the figures.
std::string stateOf(Daemon& daemon) { return testing::DescribeStatus(daemon.Wait(0ms)); }

// The pids cgroup's refusals of new tasks, for the figures.
long refusalsOf(const Daemon& daemon) {
  return daemon.cgroup() != nullptr ? daemon.cgroup()->Refusals() : -1;
}

// A small delivery of a real peer, without mTLS material.
const MasterPKITask& clearTextTask() {
  static const MasterPKITask task = TaskOf(testing::TestTree(0), "real-peer", false);
  return task;
}

// A delivery that the writer refuses at its first document.
MasterPKITask notPEMTask(const std::string& task_id) {
  MasterPKITask task;
  task.set_task_id(task_id);
  task.set_new_pki_tree(true);
  task.set_root_ca_cert("not PEM");
  return task;
}

// One call of a real peer: how it ended and how long it took.
struct Timed {
  bool ok = false;
  double seconds = 0;
  std::string what;  // "ok", or the status code and message
};

Timed timedCheck(const std::shared_ptr<::grpc::Channel>& channel, std::chrono::milliseconds bound) {
  const auto start = Clock::now();
  const testing::CheckResult result = testing::Check(channel, bound);
  Timed timed{result.status.ok() && result.serving, secondsSince(start), "ok"};
  if (!timed.ok) {
    timed.what = result.status.ok() ? "not SERVING" : describe(result.status);
  }
  return timed;
}

Timed timedDelivery(const std::shared_ptr<::grpc::Channel>& channel, const MasterPKITask& task,
                    std::chrono::milliseconds bound) {
  const auto start = Clock::now();
  MasterPKIResponse response;
  const ::grpc::Status status = Deliver(channel, task, &response, bound);
  Timed timed{status.ok() && response.code() == 0, secondsSince(start), "ok"};
  if (!status.ok()) {
    timed.what = describe(status);
  } else if (response.code() != 0) {
    timed.what = "code " + std::to_string(response.code());
  }
  return timed;
}

// Raises this process's soft limit on open files to its hard one.
void raiseOwnOpenFilesLimit() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

class H2FloodTest : public testing::DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    if (!testing::PidsCgroupsAvailable()) GTEST_SKIP() << "no writable pids cgroup";
  }

  // A daemon in <Dir()>/`name`, in a pids cgroup, serving clear text.
  std::unique_ptr<Daemon> startDaemon(const std::string& name) {
    auto daemon = Start({.dir = Dir() + "/" + name, .pids_max = kPidsMax});
    EXPECT_TRUE(daemon->WaitServing(30s)) << daemon->Diagnostics();
    return daemon;
  }

  // A daemon as startDaemon makes it, moved over to mutual TLS by a
  // delivery of `delivery`.
  std::unique_ptr<Daemon> startMutualTLSDaemon(const std::string& name,
                                               const testing::Delivery& delivery) {
    auto daemon = startDaemon(name);
    testing::DeliverThenServeMutualTLS(
        *daemon, [&] { EXPECT_TRUE(Deliver(Dial(daemon->address()), delivery.task).ok()); },
        delivery.cluster_ca, "mtls-cluster-ca", delivery.client);
    return daemon;
  }
};

// ---------------------------------------------------------------------------
// Rapid reset: HEADERS for a call, RST_STREAM at once, as fast as the daemon
// reads them, over a few connections; a connection the daemon closes is
// opened again.

struct ResetFlood {
  std::atomic<bool> stop = false;
  std::atomic<uint64_t> streams = 0;
  std::atomic<uint64_t> connections = 0;
  std::atomic<uint64_t> failed_connects = 0;
  std::atomic<uint64_t> goaways = 0;
};

void resetAttacker(const H2Endpoint& endpoint, const std::string& path, ResetFlood& flood) {
  constexpr int kBatch = 100;
  while (!flood.stop) {
    auto conn = H2Connection::Connect(endpoint);
    if (!conn) {
      ++flood.failed_connects;
      std::this_thread::sleep_for(10ms);
      continue;
    }
    ++flood.connections;
    bool flushed = (*conn)->Start();
    while (!flood.stop && !(*conn)->closed()) {
      // Nothing more is queued while the daemon does not read.
      if (flushed) {
        for (int i = 0; i < kBatch; ++i) (*conn)->Reset((*conn)->Headers({.path = path}));
      }
      flushed = (*conn)->Flush();
      if (flushed) flood.streams += kBatch;
    }
    if ((*conn)->goaway()) ++flood.goaways;
  }
}

// How long after `since` a health check and then a delivery of a real peer,
// each on a new connection, both succeeded; nullopt when not within `watch`.
std::optional<double> recoveryTime(const Daemon& daemon, Clock::time_point since,
                                   std::chrono::milliseconds watch) {
  bool healthy = false;
  while (Clock::now() - since < watch) {
    if (!healthy) {
      healthy = timedCheck(Dial(daemon.address()), 1s).ok;
      continue;
    }
    if (timedDelivery(Dial(daemon.address()), clearTextTask(), 5s).ok) return secondsSince(since);
  }
  return std::nullopt;
}

// gRPC 1.51 makes a call of every HEADERS frame it reads and handles a stream
// reset before its request arrives inside its own transport, where the daemon
// cannot see it; at tens of thousands of resets a second it reads faster than
// it ends those calls. The daemon's memory ceiling sheds such a flood: it
// closes the connections that bring the calls in and takes no new one until
// the backlog has drained. Not under AddressSanitizer, whose bookkeeping
// leaves the daemon without a ceiling.
TEST_F(H2FloodTest, RapidResetNeitherWedgesNorSwellsTheDaemon) {
  if (!kMemoryIsMeasurable) GTEST_SKIP() << "no memory ceiling under AddressSanitizer";
  const int seconds = fromEnvironment("KESTRUNE_H2FLOOD_RESET_SECONDS", kResetSeconds);
  clearTextTask();
  const struct {
    std::string name;
    std::string path;
  } cases[] = {
      {"reset-task", testing::kMasterPKICallPath},
      {"reset-health", testing::kHealthCheckPath},
  };
  for (const auto& [name, path] : cases) {
    SCOPED_TRACE(path);
    const auto daemon = startDaemon(name);
    const long idle_kib = daemon->ResidentKiB();
    UsageSampler sampler(*daemon);
    ResetFlood flood;
    const H2Endpoint endpoint{.port = portOf(*daemon), .timeout = 500ms, .record_streams = false};
    std::vector<std::thread> attackers;
    const auto start = Clock::now();
    for (int i = 0; i < kResetConnections; ++i) {
      attackers.emplace_back([&] { resetAttacker(endpoint, path, flood); });
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    flood.stop = true;
    for (std::thread& attacker : attackers) attacker.join();
    const auto burst_end = Clock::now();
    const double burst = std::chrono::duration<double>(burst_end - start).count();

    const std::optional<double> recovery = recoveryTime(*daemon, burst_end, kAftermath);
    std::this_thread::sleep_until(burst_end + kAftermath);
    const Timed last_check = timedCheck(Dial(daemon->address()), 5s);
    const UsagePeaks peaks = sampler.Stop();
    std::cout << "[figures] rapid reset on " << path << ": " << flood.streams << " streams in "
              << burst << " s (" << perSecond(flood.streams, burst) << " per second) over "
              << flood.connections << " connections (" << flood.failed_connects
              << " failed connects, " << flood.goaways << " GOAWAYs); peak threads "
              << peaks.threads << " (pids cgroup refused " << refusalsOf(*daemon)
              << " tasks); resident " << mib(idle_kib) << " MiB idle, peak "
              << mib(peaks.resident_kib) << " MiB; health check and delivery "
              << (recovery ? std::to_string(*recovery) + " s after the burst"
                           : "not within " + std::to_string(kAftermath.count()) + " s")
              << ", health check " << kAftermath.count() << " s after it " << last_check.what
              << "; daemon " << stateOf(*daemon) << "\n";

    EXPECT_GT(flood.streams, 0u);
    EXPECT_LE(peaks.threads, kMaxThreads);
    if (kMemoryIsMeasurable) {
      EXPECT_LE(peaks.resident_kib, kResetPeakKiB);
    }
    EXPECT_TRUE(last_check.ok) << last_check.what;
    EXPECT_TRUE(recovery) << "no health check and delivery within " << kAftermath.count() << " s\n"
                          << daemon->Stderr().substr(0, 4000);
    if (recovery) {
      EXPECT_LE(*recovery, std::chrono::duration<double>(kResetRecoveryBound).count());
    }
  }
}

// ---------------------------------------------------------------------------
// Large header lists: streams that send only HEADERS (no END_STREAM) with a
// header list of about 1 MiB each, written literally or as references to one
// 4,000-byte entry of the HPACK table. A connection the daemon closes is
// opened again until every stream is sent.

struct HeaderFlood {
  int streams = 0;
  int connections = 0;
  uint64_t bytes = 0;
  uint64_t resets = 0;  // RST_STREAM frames the daemon sent
  int goaways = 0;
};

HeaderFlood sendHeaderLists(int port, int streams, const testing::H2Request& request) {
  HeaderFlood flood;
  std::unique_ptr<H2Connection> conn;
  const auto tally = [&] {
    if (!conn) return;
    flood.bytes += conn->bytes_sent();
    flood.resets += conn->frames_received(H2Frame::kRstStream);
    flood.goaways += conn->goaway() ? 1 : 0;
  };
  const auto deadline = Clock::now() + 300s;
  bool flushed = true;
  while (flood.streams < streams && Clock::now() < deadline) {
    if (!conn || conn->closed()) {
      tally();
      auto made = H2Connection::Connect({.port = port, .record_streams = false});
      if (!made || !(*made)->Start()) {
        std::this_thread::sleep_for(10ms);
        continue;
      }
      conn = std::move(*made);
      ++flood.connections;
      flushed = true;
    }
    // Nothing more is queued while the daemon does not read.
    if (flushed) conn->Headers(request);
    flushed = conn->Flush();
    if (flushed) ++flood.streams;
  }
  // The streams stay open while the daemon takes them in.
  if (conn) {
    const auto settle = Clock::now() + 2s;
    while (Clock::now() < settle && conn->Pump(100ms)) {
    }
  }
  tally();
  return flood;
}

TEST_F(H2FloodTest, LargeHeaderListsStayWithinTheMemoryBound) {
  const int literal_streams = fromEnvironment("KESTRUNE_H2FLOOD_LITERAL_STREAMS", kLiteralStreams);
  const int amplified_streams =
      fromEnvironment("KESTRUNE_H2FLOOD_AMPLIFIED_STREAMS", kAmplifiedStreams);
  const std::vector<testing::hpack::HeaderField> literal = {
      {"x-pad", std::string(kLiteralHeaderBytes, 'v')}};
  const std::vector<testing::hpack::HeaderField> amplified(
      kAmplifiedReferences, {"x-pad", std::string(kAmplifiedEntryBytes, 'v')});
  // The request's own fields stay out of the HPACK table in the amplified
  // lists, so that the table keeps the one large entry that every reference
  // repeats. The delivery's calls claim the request budget and take worker
  // threads; health checks take neither.
  const struct {
    std::string name;
    int streams;
    testing::H2Request request;
  } cases[] = {
      {"literal 1 MiB header lists on MasterPKICall",
       literal_streams,
       {.path = testing::kMasterPKICallPath,
        .extra = literal,
        .extra_indexing = testing::hpack::Indexing::kNone}},
      {"literal 1 MiB header lists on Health/Check",
       literal_streams,
       {.path = testing::kHealthCheckPath,
        .extra = literal,
        .extra_indexing = testing::hpack::Indexing::kNone}},
      {"HPACK references to one 4,000-byte entry on MasterPKICall",
       amplified_streams,
       {.path = testing::kMasterPKICallPath,
        .extra = amplified,
        .request_indexing = testing::hpack::Indexing::kNone}},
      {"HPACK references to one 4,000-byte entry on Health/Check",
       amplified_streams,
       {.path = testing::kHealthCheckPath,
        .extra = amplified,
        .request_indexing = testing::hpack::Indexing::kNone}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto daemon = startDaemon("headers-" + std::to_string(n++));
    const long idle_kib = daemon->ResidentKiB();
    UsageSampler sampler(*daemon);
    const auto start = Clock::now();
    const HeaderFlood flood = sendHeaderLists(portOf(*daemon), c.streams, c.request);
    const double seconds = secondsSince(start);
    const Timed check = timedCheck(Dial(daemon->address()), 5s);
    const UsagePeaks peaks = sampler.Stop();
    std::cout << "[figures] " << c.name << ": " << flood.streams << " stalled streams, "
              << flood.bytes / 1024 << " KiB sent in " << seconds << " s over " << flood.connections
              << " connections; the daemon reset " << flood.resets << " streams and sent "
              << flood.goaways << " GOAWAYs; resident " << mib(idle_kib) << " MiB idle, peak "
              << mib(peaks.resident_kib) << " MiB, peak threads " << peaks.threads
              << "; health check " << check.what << " in " << check.seconds << " s; daemon "
              << stateOf(*daemon) << "\n";

    EXPECT_EQ(flood.streams, c.streams);
    if (kMemoryIsMeasurable) {
      EXPECT_LE(peaks.resident_kib, kHeaderPeakKiB);
    }
    EXPECT_TRUE(check.ok) << check.what;
  }
}

// ---------------------------------------------------------------------------
// Stalled calls: MasterPKICall streams on one connection from another
// address that send their headers, a length prefix and 1 KB, and stall. The
// attacker keeps its calls at full strength: a call the daemon ends is
// replaced, a connection it closes is opened again.

struct StallFlood {
  std::atomic<bool> stop = false;
  std::atomic<int> stalled = 0;  // calls stalled now
  std::atomic<uint64_t> opened = 0;
  std::atomic<uint64_t> connections = 0;
};

void stallAttacker(const H2Endpoint& endpoint, StallFlood& flood) {
  const std::string body =
      testing::GrpcPrefix(kStalledDeclaredBytes) + std::string(kStalledSentBytes, 'x');
  while (!flood.stop) {
    auto conn = H2Connection::Connect(endpoint);
    if (!conn || !(*conn)->Start()) {
      std::this_thread::sleep_for(100ms);
      continue;
    }
    ++flood.connections;
    std::vector<uint32_t> calls;
    while (!flood.stop && !(*conn)->closed()) {
      std::erase_if(calls, [&](uint32_t id) {
        const testing::H2Stream* stream = (*conn)->Stream(id);
        return stream != nullptr && stream->closed;
      });
      while (calls.size() < static_cast<size_t>(kStalledCalls)) {
        const uint32_t id = (*conn)->Headers({.path = testing::kMasterPKICallPath});
        (*conn)->Data(id, body);
        ++flood.opened;
        calls.push_back(id);
      }
      (*conn)->Flush();
      flood.stalled = static_cast<int>(calls.size());
      (*conn)->Pump(100ms);
    }
    flood.stalled = 0;
  }
}

TEST_F(H2FloodTest, StalledCallsLeaveRoomForARealPeer) {
  const int hold = fromEnvironment("KESTRUNE_H2FLOOD_STALL_SECONDS", kStallSeconds);
  const testing::Delivery delivery = testing::NewDelivery("real-peer-mtls");
  const testing::MTLSIdentity peer{delivery.cluster_ca.cert_pem, delivery.client.cert_pem,
                                   delivery.client.key_pem};
  // The attacker shows another certificate that the bundle accepts.
  const testing::MTLSIdentity attacker{delivery.cluster_ca.cert_pem,
                                       delivery.api_hosts_client.cert_pem,
                                       delivery.api_hosts_client.key_pem};
  for (const bool mtls : {false, true}) {
    SCOPED_TRACE(mtls ? "mutual TLS" : "clear text");
    const auto daemon = mtls ? startMutualTLSDaemon("stall-mtls", delivery) : startDaemon("stall");
    const auto dial = [&] {
      return mtls ? DialMTLS(daemon->address(), peer) : Dial(daemon->address());
    };
    const MasterPKITask& task = mtls ? delivery.task : clearTextTask();
    StallFlood flood;
    H2Endpoint endpoint{.port = portOf(*daemon), .source = kAttackerAddress};
    if (mtls) endpoint.tls = attacker;
    std::thread attack([&] { stallAttacker(endpoint, flood); });
    EXPECT_TRUE(Eventually([&] { return flood.stalled == kStalledCalls; }, 10s));
    std::this_thread::sleep_for(1s);

    std::vector<Timed> checks;
    std::vector<Timed> deliveries;
    const auto start = Clock::now();
    while (Clock::now() - start < std::chrono::seconds(hold)) {
      checks.push_back(timedCheck(dial(), kStalledCheckBound * 2));
      deliveries.push_back(timedDelivery(dial(), task, kStalledDeliveryBound * 2));
      std::this_thread::sleep_for(2s);
    }
    const int stalled_at_end = flood.stalled;
    flood.stop = true;
    attack.join();

    std::string figures;
    int written = 0;
    double slowest_delivery = 0;
    double slowest_check = 0;
    for (size_t i = 0; i < deliveries.size(); ++i) {
      written += deliveries[i].ok ? 1 : 0;
      slowest_delivery = std::max(slowest_delivery, deliveries[i].seconds);
      slowest_check = std::max(slowest_check, checks[i].seconds);
      figures += "\n  health " + checks[i].what + " in " + std::to_string(checks[i].seconds) +
                 " s, delivery " + deliveries[i].what + " in " +
                 std::to_string(deliveries[i].seconds) + " s";
    }
    std::cout << "[figures] " << kStalledCalls << " stalled calls from " << kAttackerAddress
              << (mtls ? " over mutual TLS" : " in clear text") << " for " << hold << " s ("
              << flood.opened << " opened in all over " << flood.connections << " connections, "
              << stalled_at_end << " stalled at the end): " << written << " of "
              << deliveries.size() << " deliveries written, slowest " << slowest_delivery
              << " s; slowest health check " << slowest_check << " s; daemon " << stateOf(*daemon)
              << figures << "\n";

    for (size_t i = 0; i < deliveries.size(); ++i) {
      EXPECT_TRUE(checks[i].ok) << i << ": " << checks[i].what;
      EXPECT_LE(checks[i].seconds, std::chrono::duration<double>(kStalledCheckBound).count()) << i;
      EXPECT_TRUE(deliveries[i].ok) << i << ": " << deliveries[i].what;
      EXPECT_LE(deliveries[i].seconds, std::chrono::duration<double>(kStalledDeliveryBound).count())
          << i;
    }
  }
}

// ---------------------------------------------------------------------------
// Overlapping deliveries of ordinary use: all are served, none refused.

// One MasterPKICall in flight.
struct Call {
  ::grpc::ClientContext context;
  MasterPKIResponse response;
  ::grpc::Status status;
  std::unique_ptr<::grpc::ClientAsyncResponseReader<MasterPKIResponse>> reader;
};

// Starts `count` calls of `task_of(i)` spread over `channels` channels and
// waits for every answer; returns the calls and the seconds taken.
std::pair<std::vector<std::unique_ptr<Call>>, double> overlappingCalls(
    const Daemon& daemon, int count, int channels,
    const std::function<MasterPKITask(int)>& task_of) {
  std::vector<std::unique_ptr<Kestrune::Stub>> stubs;
  for (int i = 0; i < channels; ++i) stubs.push_back(Kestrune::NewStub(Dial(daemon.address())));
  std::vector<MasterPKITask> tasks;
  for (int i = 0; i < count; ++i) tasks.push_back(task_of(i));
  ::grpc::CompletionQueue queue;
  std::vector<std::unique_ptr<Call>> calls;
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    auto call = std::make_unique<Call>();
    call->context.set_deadline(std::chrono::system_clock::now() + 300s);
    call->reader = stubs[static_cast<size_t>(i % channels)]->PrepareAsyncMasterPKICall(
        &call->context, tasks[static_cast<size_t>(i)], &queue);
    call->reader->StartCall();
    call->reader->Finish(&call->response, &call->status, call.get());
    calls.push_back(std::move(call));
  }
  for (int answered = 0; answered < count; ++answered) {
    void* tag = nullptr;
    bool ok = false;
    if (!queue.Next(&tag, &ok)) break;
  }
  const double seconds = secondsSince(start);
  queue.Shutdown();
  void* tag = nullptr;
  bool ok = false;
  while (queue.Next(&tag, &ok)) {
  }
  return {std::move(calls), seconds};
}

TEST_F(H2FloodTest, OverlappingDeliveriesAreServedNotRefused) {
  const int deliveries = fromEnvironment("KESTRUNE_H2FLOOD_DELIVERIES", kDeliveries);
  const int small = fromEnvironment("KESTRUNE_H2FLOOD_SMALL_REQUESTS", kSmallRequests);
  const auto daemon = startDaemon("overlap");
  const testing::Delivery full = testing::NewDelivery("full-tree");

  // Full trees with mutual-TLS material, from one client.
  auto [tree_calls, tree_seconds] = overlappingCalls(*daemon, deliveries, 1, [&](int i) {
    MasterPKITask task = full.task;
    task.set_task_id("full-tree-" + std::to_string(i));
    return task;
  });
  int written = 0;
  int refused = 0;
  for (const auto& call : tree_calls) {
    written += call->status.ok() && call->response.code() == 0 ? 1 : 0;
    refused += call->status.error_code() == ::grpc::StatusCode::RESOURCE_EXHAUSTED ? 1 : 0;
  }

  // Small requests that the writer refuses at their first document.
  auto [small_calls, small_seconds] =
      overlappingCalls(*daemon, small, kSmallRequestChannels,
                       [](int i) { return notPEMTask("small-" + std::to_string(i)); });
  int answered = 0;
  int small_refused = 0;
  std::string other;
  for (const auto& call : small_calls) {
    if (call->status.error_code() == ::grpc::StatusCode::UNKNOWN &&
        call->status.error_message() == kNotPEMError) {
      ++answered;
    } else if (call->status.error_code() == ::grpc::StatusCode::RESOURCE_EXHAUSTED) {
      ++small_refused;
    } else if (other.empty()) {
      other = describe(call->status);
    }
  }
  std::cout << "[figures] " << deliveries << " overlapping deliveries of a full tree ("
            << full.task.ByteSizeLong() << " bytes) from one client in " << tree_seconds
            << " s: " << written << " written, " << refused << " refused; " << small
            << " overlapping small requests over " << kSmallRequestChannels << " channels in "
            << small_seconds << " s: " << answered << " answered by the writer, " << small_refused
            << " refused" << (other.empty() ? "" : ", other: " + other) << "; daemon "
            << stateOf(*daemon) << "\n";

  EXPECT_EQ(written, deliveries);
  EXPECT_EQ(refused, 0);
  EXPECT_EQ(answered, small) << other;
  EXPECT_EQ(small_refused, 0);
}

// ---------------------------------------------------------------------------
// ClientHello flood under mutual TLS: new connections from another address
// at a steady rate, each sending a ClientHello and then closing or going
// silent; a prober connects anew for each health check meanwhile.

struct HelloFlood {
  uint64_t sent = 0;
  uint64_t failed = 0;
  std::string first_failure;
};

// From `sources` in turn, `rate` connections a second for `duration`; with
// `all_silent` every one stays silent, otherwise every other one closes at
// once; a silent one is reset after `hold`.
HelloFlood helloFlood(int port, int rate, std::chrono::seconds duration,
                      const std::vector<std::string>& sources = {kAttackerAddress},
                      bool all_silent = false, Clock::duration hold = kHelloHold) {
  HelloFlood flood;
  testing::ClientHelloSender sender;
  std::vector<H2Endpoint> endpoints;
  for (const std::string& source : sources) {
    endpoints.push_back({.port = port, .source = source, .timeout = 1s});
  }
  std::deque<std::pair<Clock::time_point, int>> silent;
  const auto start = Clock::now();
  while (Clock::now() - start < duration) {
    const double due = secondsSince(start) * rate;
    while (static_cast<double>(flood.sent + flood.failed) < due) {
      auto fd = sender.Send(endpoints[(flood.sent + flood.failed) % endpoints.size()]);
      if (!fd) {
        if (flood.failed++ == 0) flood.first_failure = fd.error().message();
        continue;
      }
      if (!all_silent && flood.sent++ % 2 == 0) {
        ::close(*fd);
      } else {
        if (all_silent) ++flood.sent;
        silent.emplace_back(Clock::now() + hold, *fd);
      }
    }
    while (!silent.empty() && silent.front().first <= Clock::now()) {
      testing::CloseWithReset(silent.front().second);
      silent.pop_front();
    }
    std::this_thread::sleep_for(5ms);
  }
  for (const auto& [when, fd] : silent) testing::CloseWithReset(fd);
  return flood;
}

TEST_F(H2FloodTest, ClientHelloFloodLeavesHealthChecksAnswered) {
  const int seconds = fromEnvironment("KESTRUNE_H2FLOOD_HELLO_SECONDS", kHelloSeconds);
  const int rate = fromEnvironment("KESTRUNE_H2FLOOD_HELLO_RATE", kHelloRate);
  raiseOwnOpenFilesLimit();
  const testing::Delivery delivery = testing::NewDelivery("hello-flood");
  const auto daemon = startMutualTLSDaemon("hello", delivery);
  const testing::MTLSIdentity prober{delivery.cluster_ca.cert_pem, delivery.client.cert_pem,
                                     delivery.client.key_pem};
  const long idle_kib = daemon->ResidentKiB();
  UsageSampler sampler(*daemon);

  std::atomic<bool> flooding = true;
  std::vector<Timed> checks;
  std::thread probe([&] {
    while (flooding) {
      checks.push_back(timedCheck(DialMTLS(daemon->address(), prober), 10s));
      std::this_thread::sleep_for(250ms);
    }
  });
  const auto start = Clock::now();
  const HelloFlood flood = helloFlood(portOf(*daemon), rate, std::chrono::seconds(seconds));
  const double flood_seconds = secondsSince(start);
  flooding = false;
  probe.join();
  const UsagePeaks peaks = sampler.Stop();

  int answered = 0;
  double slowest = 0;
  std::string failure;
  for (const Timed& check : checks) {
    answered += check.ok ? 1 : 0;
    slowest = std::max(slowest, check.seconds);
    if (!check.ok && failure.empty()) failure = check.what;
  }
  std::cout << "[figures] ClientHello flood over mutual TLS from " << kAttackerAddress << ": "
            << flood.sent << " connections in " << flood_seconds << " s ("
            << perSecond(flood.sent, flood_seconds) << " per second, " << flood.failed << " failed"
            << (flood.failed > 0 ? ": " + flood.first_failure : "") << "); resident "
            << mib(idle_kib) << " MiB idle, peak " << mib(peaks.resident_kib)
            << " MiB, peak threads " << peaks.threads << "; health checks: " << answered << " of "
            << checks.size() << " answered, slowest " << slowest << " s"
            << (failure.empty() ? "" : ", first failure: " + failure) << "; daemon "
            << stateOf(*daemon) << "\n";

  if (kMemoryIsMeasurable) {
    EXPECT_LE(peaks.resident_kib, kHelloPeakKiB);
  }
  EXPECT_EQ(answered, static_cast<int>(checks.size())) << failure;
  EXPECT_LE(slowest, std::chrono::duration<double>(kHelloCheckBound).count());
}

// The CPU time process `pid` has used, user and system, in seconds; 0 when
// unknown.
double cpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t end = text.rfind(')');  // past the command name, which may hold spaces
  if (end == std::string::npos) return 0;
  std::istringstream fields(text.substr(end + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);  // utime, stime
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Many sources, every connection silent after its ClientHello: the server
// must sign a first flight for each one it takes on, so the flood is bounded
// by the CPU it can make the daemon spend. A genuine client connecting anew
// for each health check, and a genuine delivery, must still get their turn.
TEST_F(H2FloodTest, ClientHelloFloodFromManyAddressesLeavesARealPeerItsTurn) {
  const int seconds = fromEnvironment("KESTRUNE_H2FLOOD_SPREAD_SECONDS", kSpreadSeconds);
  const int rate = fromEnvironment("KESTRUNE_H2FLOOD_SPREAD_RATE", kSpreadRate);
  raiseOwnOpenFilesLimit();
  // Every silent connection holds a descriptor of this process until it is
  // reset: held as long as the daemon's own bound where the limit on open
  // files allows, shorter where it does not, keeping a thousand descriptors
  // for the genuine client and the test itself.
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  const auto hold = std::min<Clock::duration>(
      kHelloHold, std::chrono::milliseconds(
                      1000 * (static_cast<long>(files.rlim_cur) - 1024) / std::max(rate, 1)));
  const testing::Delivery delivery = testing::NewDelivery("spread-flood");
  const auto daemon = startMutualTLSDaemon("spread", delivery);
  const testing::MTLSIdentity peer{delivery.cluster_ca.cert_pem, delivery.client.cert_pem,
                                   delivery.client.key_pem};
  std::vector<std::string> sources;
  for (int i = 2; i < 2 + kSpreadSources; ++i) sources.push_back(fmt::format("127.0.0.{}", i));
  UsageSampler sampler(*daemon);
  const double cpu_before = cpuSeconds(daemon->pid());

  // One genuine client: a health check on a new connection every 0.1 s, and
  // halfway through the flood a delivery, each from this one thread (as the
  // other flood tests' probes, one channel made at a time).
  std::atomic<bool> flooding = true;
  std::vector<Timed> checks;
  std::optional<Timed> delivered;  // none until the delivery has been tried
  const auto probe_start = Clock::now();
  std::thread probe([&] {
    while (flooding) {
      const bool halfway = Clock::now() - probe_start >= std::chrono::seconds(seconds) / 2;
      if (halfway && !delivered) {
        MasterPKITask again = delivery.task;
        again.set_task_id("during-the-flood");
        delivered = timedDelivery(DialMTLS(daemon->address(), peer), again, 15s);
        continue;
      }
      checks.push_back(timedCheck(DialMTLS(daemon->address(), peer), 5s));
      std::this_thread::sleep_for(100ms);
    }
  });
  const auto start = Clock::now();
  const HelloFlood flood = helloFlood(portOf(*daemon), rate, std::chrono::seconds(seconds),
                                      sources, /*all_silent=*/true, hold);
  const double flood_seconds = secondsSince(start);
  const double cores = (cpuSeconds(daemon->pid()) - cpu_before) / flood_seconds;
  flooding = false;
  probe.join();
  const UsagePeaks peaks = sampler.Stop();

  std::vector<double> times;
  int answered = 0;
  std::string failure;
  for (const Timed& check : checks) {
    answered += check.ok ? 1 : 0;
    times.push_back(check.seconds);
    if (!check.ok && failure.empty()) failure = check.what;
  }
  std::ranges::sort(times);
  // The smallest time that 99 % of the checks took at most.
  const auto percentile = [&times](size_t percent) {
    return times.empty() ? 0.0 : times[(times.size() * percent + 99) / 100 - 1];
  };
  const double p99 = percentile(99);
  const double p50 = percentile(50);
  std::ostringstream delivery_figure;
  if (delivered) {
    delivery_figure << delivered->what << " in " << delivered->seconds << " s";
  } else {
    delivery_figure << "not tried";
  }
  std::cout << "[figures] ClientHello flood over mutual TLS from " << sources.size()
            << " addresses, every connection silent for "
            << std::chrono::duration<double>(hold).count() << " s: " << flood.sent
            << " connections in "
            << flood_seconds << " s (" << perSecond(flood.sent, flood_seconds) << " per second, "
            << flood.failed << " failed"
            << (flood.failed > 0 ? ": " + flood.first_failure : "") << "); peak "
            << mib(peaks.resident_kib) << " MiB, peak threads " << peaks.threads
            << ", " << cores << " cores busy on average"
            << "; health checks on new connections: " << answered << " of " << checks.size()
            << " answered, median " << p50 << " s, p99 " << p99 << " s"
            << (failure.empty() ? "" : ", first failure: " + failure)
            << "; a delivery during the flood: " << delivery_figure.str() << "; daemon " << stateOf(*daemon) << "\n";

  if (kMemoryIsMeasurable) {
    EXPECT_LE(peaks.resident_kib, kHelloPeakKiB);
  }
  EXPECT_EQ(answered, static_cast<int>(checks.size())) << failure;
  EXPECT_LE(p99, std::chrono::duration<double>(kHelloCheckBound).count());
  ASSERT_TRUE(delivered) << "the flood ended before the delivery was tried";
  EXPECT_TRUE(delivered->ok) << delivered->what;
}

}  // namespace
}  // namespace kestrune::reliability
