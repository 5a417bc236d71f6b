// Figures of the whole program over loopback: delivery latency with mutual
// TLS, health-check throughput next to a minimal gRPC C++ server, resident
// memory and start-up time, and one delivery's cost side by side with the
// cost of merely writing its files durably, on disk and in memory. Runs in a
// private mount namespace with a scratch /etc/kubernetes and a fake
// systemctl, like the end-to-end tests.
//
//   e2e_benchmark                       the benchmarks
//   e2e_benchmark --reference-server P  (internal) the minimal server on port P
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/health_check_service_interface.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/channel_arguments.h>
#include <linux/magic.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <sstream>
#include <thread>
#include <vector>

#include "internal/pkg/file/generations.h"
#include "internal/pkg/file/pkitree.h"
#include "internal/pkg/grpc/server.h"
#include "pki/pkg/pki/pki.h"
#include "testing/clients.h"
#include "testing/daemon.h"
#include "testing/delivery.h"
#include "testing/fake_systemctl/fake_systemctl.h"
#include "testing/private_tree.h"

extern char** environ;

namespace kestrune::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string g_self;  // this program's path

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The minimal reference: gRPC C++'s own health service. A synchronous server
// needs one synchronous service: the Kestrune service's unimplemented base.
[[noreturn]] void runReferenceServer(const std::string& port) {
  ::grpc::EnableDefaultHealthCheckService(true);
  kestrune::Kestrune::Service unimplemented;
  ::grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:" + port, ::grpc::InsecureServerCredentials());
  builder.RegisterService(&unimplemented);
  auto server = builder.BuildAndStart();
  if (!server) std::exit(1);
  server->Wait();
  std::exit(0);
}

// `callers` threads, each with a connection of its own, calling Check on
// `address` for `duration`; returns calls per second.
double checkThroughput(const std::string& address, int callers, std::chrono::seconds duration) {
  std::vector<std::shared_ptr<::grpc::Channel>> channels;
  for (int i = 0; i < callers; ++i) {
    channels.push_back(Dial(address));
    if (!Check(channels.back()).serving) std::abort();
  }
  std::atomic<bool> done{false};
  std::atomic<long> calls{0};
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int i = 0; i < callers; ++i) {
    threads.emplace_back([&, i] {
      auto stub = ::grpc::health::v1::Health::NewStub(channels[static_cast<size_t>(i)]);
      long mine = 0;
      while (!done.load(std::memory_order_relaxed)) {
        ::grpc::ClientContext ctx;
        ::grpc::health::v1::HealthCheckRequest request;
        ::grpc::health::v1::HealthCheckResponse response;
        if (stub->Check(&ctx, request, &response).ok()) ++mine;
      }
      calls += mine;
    });
  }
  std::this_thread::sleep_for(duration);
  done = true;
  for (std::thread& t : threads) t.join();
  return static_cast<double>(calls.load()) /
         std::chrono::duration<double>(Clock::now() - start).count();
}

// Health Check with 16 concurrent callers: kestrune (clear text) and the
// reference server, measured in turns so that both see the same machine.
void BM_HealthCheckThroughput16(benchmark::State& state) {
  const std::string dir = FreshScratchDir("health");
  ResetKubernetesTree();
  Daemon daemon({.dir = dir});
  if (!daemon.WaitUntilAccepting(30s)) return state.SkipWithError("kestrune did not start");

  const std::string reference_port = std::to_string(FreePort());
  std::string self = g_self;
  std::string flag = "--reference-server";
  std::string port = reference_port;
  char* argv[] = {self.data(), flag.data(), port.data(), nullptr};
  pid_t reference = -1;
  if (posix_spawn(&reference, self.c_str(), nullptr, nullptr, argv, environ) != 0) {
    return state.SkipWithError("reference server did not start");
  }
  const std::string reference_address = "127.0.0.1:" + reference_port;
  for (int tries = 0; !Check(Dial(reference_address), 1s).serving; ++tries) {
    if (tries == 100) {
      ::kill(reference, SIGKILL);
      return state.SkipWithError("reference server does not answer");
    }
    std::this_thread::sleep_for(100ms);
  }

  // Rounds in turns; the machine is shared, so the middle round ratio tells
  // more than the totals.
  constexpr int kRounds = 6;
  double kestrune = 0;
  double minimal = 0;
  std::vector<double> ratios;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      // Either goes first in turn.
      double reference_rate = 0;
      double kestrune_rate = 0;
      if (round % 2 == 0) {
        reference_rate = checkThroughput(reference_address, 16, 2s);
        kestrune_rate = checkThroughput(daemon.address(), 16, 2s);
      } else {
        kestrune_rate = checkThroughput(daemon.address(), 16, 2s);
        reference_rate = checkThroughput(reference_address, 16, 2s);
      }
      minimal += reference_rate;
      kestrune += kestrune_rate;
      ratios.push_back(kestrune_rate / reference_rate);
    }
  }
  std::sort(ratios.begin(), ratios.end());
  ::kill(reference, SIGKILL);
  ::waitpid(reference, nullptr, 0);
  daemon.Signal(SIGTERM);
  daemon.Wait(30s);
  state.counters["kestrune_calls_per_s"] = kestrune / kRounds;
  state.counters["reference_calls_per_s"] = minimal / kRounds;
  state.counters["ratio"] = kestrune / minimal;
  state.counters["median_round_ratio"] = ratios[ratios.size() / 2];
}
BENCHMARK(BM_HealthCheckThroughput16)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// 200 full new-tree deliveries with mutual TLS, one after another, each
// restarting the three units through the fake systemctl; also the daemon's
// time to accept connections and its idle resident memory after start-up,
// after the 200 deliveries and after 200 more. With allow_list:1 the daemon
// checks each caller against an allow-list of four client rules, the one
// that lets the client in last and bound to the cluster CA.
void BM_MTLSDelivery(benchmark::State& state) {
  const std::string dir = FreshScratchDir("delivery");
  ResetKubernetesTree();
  const Delivery delivery = NewDelivery("bench");
  fs::create_directories("/etc/kubernetes/pki/mtls");
  std::ofstream("/etc/kubernetes/pki/mtls/mtls-ca-bundle.crt")
      << delivery.cluster_ca.cert_pem << "\n"
      << delivery.api_hosts_ca.cert_pem;
  std::ofstream("/etc/kubernetes/pki/mtls/mtls-server-masters.crt") << delivery.server.cert_pem;
  std::ofstream("/etc/kubernetes/pki/mtls/mtls-server-masters.key") << delivery.server.key_pem;
  std::ofstream("/etc/kubernetes/pki/mtls/mtls-cluster-ca.crt") << delivery.cluster_ca.cert_pem;
  const std::string allow_list =
      "allow:\n  clients:\n    - {cn: someone-else}\n    - {dns: peer.example.org}\n"
      "    - {uri: \"spiffe://zv/peer\"}\n    - {cn: mtls-client-masters, ca: cluster}\n";

  const auto spawned = Clock::now();
  Daemon daemon({.dir = dir, .extra = state.range(0) != 0 ? allow_list : ""});
  if (!daemon.WaitUntilAccepting(30s)) return state.SkipWithError("kestrune did not start");
  const auto accepting = Clock::now();
  auto channel = Dial(daemon.address(), MTLSClient(delivery, &delivery.client));
  if (!Check(channel).serving) return state.SkipWithError("no mutual-TLS health check");
  const auto answering = Clock::now();
  std::this_thread::sleep_for(500ms);
  const long rss_idle = daemon.ResidentKiB();

  auto stub = kestrune::Kestrune::NewStub(channel);
  std::vector<double> latencies;
  for (auto _ : state) {
    ::grpc::ClientContext ctx;
    kestrune::MasterPKIResponse response;
    const auto start = Clock::now();
    const ::grpc::Status status = stub->MasterPKICall(&ctx, delivery.task, &response);
    latencies.push_back(millis(Clock::now() - start));
    if (!status.ok() || response.code() != 0) return state.SkipWithError("delivery failed");
  }
  std::this_thread::sleep_for(500ms);
  const long rss_after = daemon.ResidentKiB();
  // 200 more, untimed: memory that only warms up stays level from here on.
  for (int i = 0; i < 200; ++i) {
    ::grpc::ClientContext ctx;
    kestrune::MasterPKIResponse response;
    if (!stub->MasterPKICall(&ctx, delivery.task, &response).ok())
      return state.SkipWithError("delivery failed");
  }
  std::this_thread::sleep_for(500ms);
  const long rss_after_400 = daemon.ResidentKiB();
  daemon.Signal(SIGTERM);
  daemon.Wait(30s);

  std::sort(latencies.begin(), latencies.end());
  const auto percentile = [&](double p) {
    return latencies[std::min(latencies.size() - 1,
                              static_cast<size_t>(p * static_cast<double>(latencies.size())))];
  };
  state.counters["median_ms"] = percentile(0.5);
  state.counters["p99_ms"] = percentile(0.99);
  state.counters["start_to_accept_ms"] = millis(accepting - spawned);
  state.counters["start_to_first_check_ms"] = millis(answering - spawned);
  state.counters["rss_idle_kib"] = static_cast<double>(rss_idle);
  state.counters["rss_after_200_kib"] = static_cast<double>(rss_after);
  state.counters["rss_after_400_kib"] = static_cast<double>(rss_after_400);
}
BENCHMARK(BM_MTLSDelivery)
    ->ArgName("allow_list")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(200)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The ordinary paths over mutual TLS that open connections, which the
// server's handshake turns must never slow: one delivery on a new
// connection, 40 overlapping deliveries each on a connection of its own, 1000
// small requests over 10 new connections, a health check on a new
// connection, and the stop of a daemon with an idle client connected. With
// KESTRUNE_BENCH_REFERENCE naming another kestrune binary (an earlier build),
// rounds alternate between the two and each figure has a ratio to it.
struct OrdinaryFigures {
  double delivery_ms = 0;
  double overlapping_ms = 0;
  double small_requests_ms = 0;
  double new_connection_check_ms = 0;
  double idle_stop_ms = 0;
};

OrdinaryFigures mtlsOrdinaryPaths(const std::string& binary, const Delivery& delivery) {
  OrdinaryFigures figures;
  Daemon daemon({.dir = FreshScratchDir("ordinary"), .binary = binary});
  if (!daemon.WaitUntilAccepting(30s)) return figures;
  const std::string address = daemon.address();
  const auto channel = [&] { return Dial(address, MTLSClient(delivery, &delivery.client)); };
  const auto deliver = [&](const std::shared_ptr<::grpc::Channel>& on) {
    ::grpc::ClientContext ctx;
    kestrune::MasterPKIResponse response;
    return kestrune::Kestrune::NewStub(on)->MasterPKICall(&ctx, delivery.task, &response).ok() &&
           response.code() == 0;
  };
  auto start = Clock::now();
  if (!deliver(channel())) return figures;
  figures.delivery_ms = millis(Clock::now() - start);

  constexpr int kOverlapping = 40;
  std::atomic<int> written = 0;
  start = Clock::now();
  {
    std::vector<std::jthread> callers;
    for (int i = 0; i < kOverlapping; ++i) {
      callers.emplace_back([&] { written += deliver(channel()) ? 1 : 0; });
    }
  }
  figures.overlapping_ms = written == kOverlapping ? millis(Clock::now() - start) : 0;

  constexpr int kChannels = 10;
  constexpr int kPerChannel = 100;
  std::atomic<int> answered = 0;
  start = Clock::now();
  {
    std::vector<std::jthread> callers;
    for (int i = 0; i < kChannels; ++i) {
      callers.emplace_back([&] {
        const auto on = channel();
        for (int j = 0; j < kPerChannel; ++j) answered += Check(on).serving ? 1 : 0;
      });
    }
  }
  figures.small_requests_ms =
      answered == kChannels * kPerChannel ? millis(Clock::now() - start) : 0;

  std::vector<double> checks;
  for (int i = 0; i < 20; ++i) {
    start = Clock::now();
    if (!Check(channel()).serving) return figures;
    checks.push_back(millis(Clock::now() - start));
  }
  std::ranges::sort(checks);
  figures.new_connection_check_ms = checks[checks.size() / 2];

  const auto idle = channel();
  if (!Check(idle).serving) return figures;
  start = Clock::now();
  daemon.Signal(SIGTERM);
  if (daemon.Wait(30s)) figures.idle_stop_ms = millis(Clock::now() - start);
  return figures;
}

void BM_MTLSOrdinaryPaths(benchmark::State& state) {
  ResetKubernetesTree();
  const Delivery delivery = NewDelivery("ordinary");
  fs::create_directories("/etc/kubernetes/pki/mtls");
  std::ofstream("/etc/kubernetes/pki/mtls/mtls-ca-bundle.crt") << delivery.cluster_ca.cert_pem;
  std::ofstream("/etc/kubernetes/pki/mtls/mtls-server-masters.crt") << delivery.server.cert_pem;
  std::ofstream("/etc/kubernetes/pki/mtls/mtls-server-masters.key") << delivery.server.key_pem;
  const char* reference = std::getenv("KESTRUNE_BENCH_REFERENCE");
  std::vector<OrdinaryFigures> ours;
  std::vector<OrdinaryFigures> theirs;
  for (auto _ : state) {
    ours.push_back(mtlsOrdinaryPaths("", delivery));
    if (reference != nullptr) theirs.push_back(mtlsOrdinaryPaths(reference, delivery));
  }
  // The median of `field` over `rounds`.
  const auto median = [](std::vector<OrdinaryFigures> rounds, double OrdinaryFigures::*field) {
    std::ranges::sort(rounds, {}, field);
    return rounds[rounds.size() / 2].*field;
  };
  for (const auto& [name, field] :
       std::initializer_list<std::pair<const char*, double OrdinaryFigures::*>>{
           {"delivery_ms", &OrdinaryFigures::delivery_ms},
           {"overlapping_40_ms", &OrdinaryFigures::overlapping_ms},
           {"small_1000_ms", &OrdinaryFigures::small_requests_ms},
           {"new_connection_check_ms", &OrdinaryFigures::new_connection_check_ms},
           {"idle_stop_ms", &OrdinaryFigures::idle_stop_ms}}) {
    state.counters[name] = median(ours, field);
    if (!theirs.empty()) {
      state.counters[std::string("reference_") + name] = median(theirs, field);
      state.counters[std::string("ratio_") + name] = median(ours, field) / median(theirs, field);
    }
  }
}
BENCHMARK(BM_MTLSOrdinaryPaths)->Iterations(5)->Unit(benchmark::kSecond)->UseRealTime();

// One delivery side by side with its floor and with the physical limit, on
// the machine's disk and in memory. Every round measures, in an order that
// turns from round to round, with the tree on disk and in memory in turn:
//   rpc    one MasterPKICall to the daemon over loopback: with mtls:1 a full
//          new tree with mutual-TLS material over mutual TLS, the restart of
//          the three units by the fake systemctl included; with mtls:0 the
//          same tree without mutual-TLS material (36 files) in clear text,
//          which restarts nothing;
//   tree   WritePKITree of the same delivery in this process;
//   floor  the same bytes to the same files, one plain durable write after
//          another (temporary file, write, fsync, rename, fsync of the
//          directory), without any check or RPC;
//   limit  all of those bytes in one file: write, fsync, rename, fsync of
//          the directory, the least that makes this much data durable;
// and the CPU time of the delivery's checks alone, without writing, as
// CheckAndWriteCert makes them and with a full X.509 decode of every
// certificate, as it made them before. The disk tree is a directory under
// $KESTRUNE_BENCH_DISK_DIR (default /var/tmp; the label names its file
// system) bound onto /etc/kubernetes, the memory tree a tmpfs. Each measured
// delivery replaces files that exist and rotates the daemon's generations,
// as on a node in service. Counters, medians over the rounds unless said
// otherwise:
//   {disk,mem}_{rpc,tree,floor,limit}_ms  wall time of one delivery
//   {disk,mem}_rpc_per_{floor,limit}      the ratio of rpc to floor or to
//                                         limit within a round
//   {disk,mem}_tree_cpu_us          CPU time of WritePKITree (this thread)
//   {disk,mem}_rpc_daemon_cpu_ms    the daemon's CPU time per delivery, a
//                                   mean (the kernel counts it in ticks)
//   checks_cpu_us                   CPU time of one delivery's checks
//   checks_full_decode_cpu_us       the same with full X.509 decodes

enum Storage { kDisk, kMemory };
enum Contender { kRPC, kTree, kFloor, kLimit };
constexpr size_t kContenders = 4;
constexpr std::array<const char*, 2> kStorageNames = {"disk", "mem"};
constexpr std::array<const char*, kContenders> kContenderNames = {"rpc", "tree", "floor",
                                                                  "limit"};

// A fresh directory on the machine's disk, removed with its contents at the end.
class DiskDir {
 public:
  DiskDir() {
    const char* base = std::getenv("KESTRUNE_BENCH_DISK_DIR");
    std::string pattern =
        std::string(base != nullptr ? base : "/var/tmp") + "/kestrune-figures-XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  DiskDir(const DiskDir&) = delete;
  DiskDir& operator=(const DiskDir&) = delete;
  ~DiskDir() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The type of the file system holding `path`, by name for the usual ones.
std::string fileSystemType(const std::string& path) {
  struct statfs st {};
  if (::statfs(path.c_str(), &st) != 0) return "unknown";
  switch (st.f_type) {
    case EXT4_SUPER_MAGIC:
      return "ext4";
    case XFS_SUPER_MAGIC:
      return "xfs";
    case BTRFS_SUPER_MAGIC:
      return "btrfs";
    case TMPFS_MAGIC:
      return "tmpfs";
    case OVERLAYFS_SUPER_MAGIC:
      return "overlay";
    default: {
      std::ostringstream hex;
      hex << "0x" << std::hex << st.f_type;
      return hex.str();
    }
  }
}

// An empty /etc/kubernetes: a tmpfs, or the fresh directory `disk`/tree bound
// onto it.
bool mountTree(Storage storage, const std::string& disk) {
  ResetKubernetesTree();
  if (storage == kMemory) {
    MountSmallKubernetesTree(64 << 20);
    return true;
  }
  const std::string dir = disk + "/tree";
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return ::mkdir(dir.c_str(), 0755) == 0 && ::chmod(dir.c_str(), 0755) == 0 &&
         ::mount(dir.c_str(), "/etc/kubernetes", nullptr, MS_BIND, nullptr) == 0;
}

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  return true;
}

bool syncDir(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool synced = ::fsync(fd) == 0;
  return ::close(fd) == 0 && synced;
}

// Writes `file` the plain durable way: a temporary file beside it, written
// and flushed, renamed over it, then its directory flushed.
bool writeDurably(const TreeFile& file) {
  const std::string temp = file.path + ".tmp";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, file.mode);
  if (fd < 0) return false;
  bool ok = writeAll(fd, file.contents) && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  return ok && ::rename(temp.c_str(), file.path.c_str()) == 0 &&
         syncDir(fs::path(file.path).parent_path());
}

// Writes the contents of all `files` as one file beside the tree, the plain
// durable way: the physical limit of making that many bytes durable at once.
bool writeAllAsOne(const std::vector<TreeFile>& files) {
  const std::string path = "/etc/kubernetes/limit";
  const std::string temp = path + ".tmp";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = true;
  for (const TreeFile& file : files) ok = ok && writeAll(fd, file.contents);
  ok = ::fsync(fd) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
  return ok && ::rename(temp.c_str(), path.c_str()) == 0 && syncDir("/etc/kubernetes");
}

// `task` without its mutual-TLS material.
kestrune::MasterPKITask withoutMutualTLS(kestrune::MasterPKITask task) {
  task.clear_mtls_cluster_ca_cert();
  task.clear_mtls_cluster_ca_key();
  task.clear_mtls_server_masters_cert();
  task.clear_mtls_server_masters_key();
  task.clear_mtls_client_masters_cert();
  task.clear_mtls_client_masters_key();
  task.clear_mtls_api_hosts_ca_cert();
  return task;
}

using Field = std::string_view file::WritePKITreeOpts::*;
using file::WritePKITreeOpts;

// The certificates of a full delivery, each checked on its own.
constexpr std::array<Field, 21> kCertificates = {&WritePKITreeOpts::RootCACert,
                                                 &WritePKITreeOpts::FrontProxyCACert,
                                                 &WritePKITreeOpts::EtcdCACert,
                                                 &WritePKITreeOpts::CiliumCACert,
                                                 &WritePKITreeOpts::MtlsClusterCACert,
                                                 &WritePKITreeOpts::MtlsAPIHostsCACert,
                                                 &WritePKITreeOpts::APIServerCert,
                                                 &WritePKITreeOpts::ControllerManagerCert,
                                                 &WritePKITreeOpts::SchedulerCert,
                                                 &WritePKITreeOpts::ProxyCert,
                                                 &WritePKITreeOpts::AdminCert,
                                                 &WritePKITreeOpts::KubeletClientCert,
                                                 &WritePKITreeOpts::FrontProxyClientCert,
                                                 &WritePKITreeOpts::EtcdServerCert,
                                                 &WritePKITreeOpts::EtcdPeerCert,
                                                 &WritePKITreeOpts::EtcdHealthcheckCert,
                                                 &WritePKITreeOpts::EtcdAPIClientCert,
                                                 &WritePKITreeOpts::CiliumHubbleBaseCert,
                                                 &WritePKITreeOpts::CiliumHubbleRelayCert,
                                                 &WritePKITreeOpts::MtlsServerMastersCert,
                                                 &WritePKITreeOpts::MtlsClientMastersCert};

// The private keys of a full delivery but the service-account key, which is
// checked as a key pair.
constexpr std::array<Field, 20> kKeys = {&WritePKITreeOpts::RootCAKey,
                                         &WritePKITreeOpts::FrontProxyCAKey,
                                         &WritePKITreeOpts::EtcdCAKey,
                                         &WritePKITreeOpts::CiliumCAKey,
                                         &WritePKITreeOpts::MtlsClusterCAKey,
                                         &WritePKITreeOpts::APIServerKey,
                                         &WritePKITreeOpts::ControllerManagerKey,
                                         &WritePKITreeOpts::SchedulerKey,
                                         &WritePKITreeOpts::ProxyKey,
                                         &WritePKITreeOpts::AdminKey,
                                         &WritePKITreeOpts::KubeletClientKey,
                                         &WritePKITreeOpts::FrontProxyClientKey,
                                         &WritePKITreeOpts::EtcdServerKey,
                                         &WritePKITreeOpts::EtcdPeerKey,
                                         &WritePKITreeOpts::EtcdHealthcheckKey,
                                         &WritePKITreeOpts::EtcdAPIClientKey,
                                         &WritePKITreeOpts::CiliumHubbleBaseKey,
                                         &WritePKITreeOpts::CiliumHubbleRelayKey,
                                         &WritePKITreeOpts::MtlsServerMastersKey,
                                         &WritePKITreeOpts::MtlsClientMastersKey};

// A certificate check: the subject common name of a PEM certificate.
using CertCheck = errors::Result<std::string> (*)(std::string_view);

// The certificate check as it was: a full X.509 decode, then the common name.
errors::Result<std::string> fullDecodeCommonName(std::string_view pem) {
  auto cert = pki::DecodeCertPEM(pem);
  if (!cert) return std::unexpected(cert.error());
  return pki::SubjectCommonName(**cert);
}

// Runs every check of one delivery without writing: the delivered
// certificates with `certCheck`, the keys, and the service-account key pair
// with its public half encoded. False when one fails.
bool checkDelivery(const WritePKITreeOpts& opts, CertCheck certCheck) {
  for (const Field field : kCertificates) {
    if (!(opts.*field).empty() && !certCheck(opts.*field)) return false;
  }
  for (const Field field : kKeys) {
    if (!(opts.*field).empty() && !pki::DecodePrivateKeyPEM(opts.*field)) return false;
  }
  auto sa = pki::DecodePrivateKeyPEM(opts.ServiceAccountPrivateKey);
  return sa && pki::EncodePublicKeyPEM(sa->get());
}

double threadCpuMicros() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

// The mean CPU time of one delivery's checks, over `times` runs; -1 when a
// check fails.
double checksCpuMicros(const WritePKITreeOpts& opts, CertCheck certCheck, int times) {
  const double start = threadCpuMicros();
  for (int i = 0; i < times; ++i) {
    if (!checkDelivery(opts, certCheck)) return -1;
  }
  return (threadCpuMicros() - start) / times;
}

// The CPU time that process `pid` has used so far in user space and in the
// kernel, in milliseconds.
struct CpuMillis {
  double user = 0;
  double system = 0;
};
CpuMillis processCpuSplitMillis(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // After the parenthesized command: state, then fields 4 to 13, utime, stime.
  std::istringstream fields(stat.substr(stat.rfind(')') + 1));
  std::string skipped;
  for (int i = 0; i < 11; ++i) fields >> skipped;
  CpuMillis cpu;
  fields >> cpu.user >> cpu.system;
  const double tick = 1000 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  return {cpu.user * tick, cpu.system * tick};
}

// The CPU time that process `pid` has used so far (user and system), in
// milliseconds.
double processCpuMillis(pid_t pid) {
  const CpuMillis cpu = processCpuSplitMillis(pid);
  return cpu.user + cpu.system;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The three ways of putting one delivery on the tree, measured in turns.
class Contenders {
 public:
  Contenders(const kestrune::MasterPKITask& task, std::shared_ptr<::grpc::Channel> channel,
             pid_t daemon, std::vector<TreeFile> files)
      : task_(task),
        opts_(grpc::getWritePKITreeOpts(task)),
        stub_(kestrune::Kestrune::NewStub(std::move(channel))),
        daemon_(daemon),
        files_(std::move(files)) {}

  // Runs `contender` once with the tree on `storage`, recording its time;
  // false when it fails.
  bool Run(Contender contender, Storage storage) {
    const double daemon_cpu = processCpuMillis(daemon_);
    const double cpu = threadCpuMicros();
    const auto start = Clock::now();
    if (!run(contender)) return false;
    wall_ms_[storage][contender].push_back(millis(Clock::now() - start));
    if (contender == kTree) tree_cpu_us_[storage].push_back(threadCpuMicros() - cpu);
    if (contender == kRPC)
      daemon_cpu_ms_[storage].push_back(processCpuMillis(daemon_) - daemon_cpu);
    return true;
  }

  void Report(benchmark::State& state) const {
    state.counters["files"] = static_cast<double>(files_.size());
    for (const Storage storage : {kDisk, kMemory}) {
      const std::string name = kStorageNames[storage];
      for (size_t contender = 0; contender < kContenders; ++contender) {
        state.counters[name + "_" + kContenderNames[contender] + "_ms"] =
            median(wall_ms_[storage][contender]);
      }
      for (const Contender floor : {kFloor, kLimit}) {
        state.counters[name + "_rpc_per_" + kContenderNames[floor]] =
            median(roundRatios(storage, floor));
      }
      state.counters[name + "_tree_cpu_us"] = median(tree_cpu_us_[storage]);
      const auto& daemon = daemon_cpu_ms_[storage];
      state.counters[name + "_rpc_daemon_cpu_ms"] =
          daemon.empty() ? 0
                         : std::accumulate(daemon.begin(), daemon.end(), 0.0) /
                               static_cast<double>(daemon.size());
    }
  }

  const WritePKITreeOpts& opts() const { return opts_; }

  // Delivers the tree through the daemon, unmeasured; false when it fails.
  bool Deliver() { return run(kRPC); }

 private:
  // The time of rpc over that of `floor`, round by round, on `storage`.
  std::vector<double> roundRatios(Storage storage, Contender floor) const {
    const std::vector<double>& rpc = wall_ms_[storage][kRPC];
    const std::vector<double>& other = wall_ms_[storage][floor];
    std::vector<double> ratios;
    for (size_t i = 0; i < std::min(rpc.size(), other.size()); ++i) {
      ratios.push_back(rpc[i] / other[i]);
    }
    return ratios;
  }

  bool run(Contender contender) {
    switch (contender) {
      case kRPC: {
        ::grpc::ClientContext ctx;
        kestrune::MasterPKIResponse response;
        return stub_->MasterPKICall(&ctx, task_, &response).ok() && response.code() == 0;
      }
      case kTree:
        return file::WritePKITree(opts_).has_value();
      case kFloor:
        return std::all_of(files_.begin(), files_.end(), writeDurably);
      case kLimit:
        return writeAllAsOne(files_);
    }
    return false;
  }

  const kestrune::MasterPKITask& task_;
  WritePKITreeOpts opts_;
  std::unique_ptr<kestrune::Kestrune::Stub> stub_;
  pid_t daemon_;
  std::vector<TreeFile> files_;
  std::array<std::array<std::vector<double>, kContenders>, 2> wall_ms_;
  std::array<std::vector<double>, 2> tree_cpu_us_;
  std::array<std::vector<double>, 2> daemon_cpu_ms_;
};

void BM_DeliveryFigures(benchmark::State& state) {
  const DiskDir disk;
  if (disk.path().empty()) return state.SkipWithError("no directory on the disk");
  const bool mtls = state.range(0) != 0;
  const Delivery delivery = NewDelivery("figures");
  const kestrune::MasterPKITask task = mtls ? delivery.task : withoutMutualTLS(delivery.task);
  // The tree of one delivery: the files the floor writes, and with mutual
  // TLS the server files the daemon starts with.
  ResetKubernetesTree();
  if (!file::WritePKITree(grpc::getWritePKITreeOpts(task)))
    return state.SkipWithError("the delivery does not write");
  const std::vector<TreeFile> files = KubernetesTreeFiles();
  Daemon daemon({.dir = FreshScratchDir("figures")});
  if (!daemon.WaitUntilAccepting(30s)) return state.SkipWithError("kestrune did not start");
  auto channel = mtls ? Dial(daemon.address(), MTLSClient(delivery, &delivery.client))
                      : Dial(daemon.address());
  if (!Check(channel).serving) return state.SkipWithError("no health check");
  Contenders contenders(task, channel, daemon.pid(), files);

  std::array<std::string, 2> file_systems;
  std::vector<double> checks_cpu_us;
  std::vector<double> full_decode_checks_cpu_us;
  size_t round = 0;
  for (auto _ : state) {
    for (const Storage storage :
         round % 2 == 0 ? std::array{kDisk, kMemory} : std::array{kMemory, kDisk}) {
      // First deliveries create the files that the measured ones replace and
      // fill the daemon's generations, so that each measured delivery keeps
      // one and drops the oldest, as on a node in service.
      if (!mountTree(storage, disk.path()) || !file::WritePKITree(contenders.opts()))
        return state.SkipWithError("cannot write the tree");
      for (int64_t i = 0; i < file::DefaultKeptGenerations + 1; ++i) {
        if (!contenders.Deliver()) return state.SkipWithError("a delivery failed");
      }
      file_systems[storage] = fileSystemType("/etc/kubernetes");
      for (size_t turn = 0; turn < kContenders; ++turn) {
        if (!contenders.Run(static_cast<Contender>((round + turn) % kContenders), storage))
          return state.SkipWithError("a delivery failed");
      }
    }
    checks_cpu_us.push_back(checksCpuMicros(contenders.opts(), pki::CertCommonNamePEM, 20));
    full_decode_checks_cpu_us.push_back(
        checksCpuMicros(contenders.opts(), fullDecodeCommonName, 20));
    ++round;
  }
  ResetKubernetesTree();
  daemon.Signal(SIGTERM);
  daemon.Wait(30s);

  contenders.Report(state);
  state.counters["checks_cpu_us"] = median(checks_cpu_us);
  state.counters["checks_full_decode_cpu_us"] = median(full_decode_checks_cpu_us);
  state.SetLabel("disk: " + file_systems[kDisk] + " under " + disk.path() +
                 ", memory: " + file_systems[kMemory]);
}
BENCHMARK(BM_DeliveryFigures)
    ->ArgName("mtls")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(20)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// Deliveries of trees without mutual-TLS material, one after another, to the
// daemon in clear text, with the tree in memory (tmpfs), the trees of `tasks`
// in turn. Counters: median_ms, the wall time of one delivery, and
// daemon_cpu_ms, the daemon's CPU time per delivery (a mean), of which
// daemon_system_ms in the kernel.
void treeDeliveries(benchmark::State& state, const std::vector<kestrune::MasterPKITask>& tasks) {
  ResetKubernetesTree();
  MountSmallKubernetesTree(64 << 20);
  Daemon daemon({.dir = FreshScratchDir("deliveries")});
  if (!daemon.WaitUntilAccepting(30s)) return state.SkipWithError("kestrune did not start");
  auto stub = kestrune::Kestrune::NewStub(Dial(daemon.address()));
  std::vector<double> latencies;
  const CpuMillis daemon_cpu = processCpuSplitMillis(daemon.pid());
  for (auto _ : state) {
    ::grpc::ClientContext ctx;
    kestrune::MasterPKIResponse response;
    const auto start = Clock::now();
    const ::grpc::Status status =
        stub->MasterPKICall(&ctx, tasks[latencies.size() % tasks.size()], &response);
    latencies.push_back(millis(Clock::now() - start));
    if (!status.ok() || response.code() != 0) return state.SkipWithError("delivery failed");
  }
  const CpuMillis used = processCpuSplitMillis(daemon.pid());
  const auto deliveries = static_cast<double>(latencies.size());
  daemon.Signal(SIGTERM);
  daemon.Wait(30s);
  ResetKubernetesTree();
  state.counters["median_ms"] = median(latencies);
  state.counters["daemon_cpu_ms"] =
      (used.user + used.system - daemon_cpu.user - daemon_cpu.system) / deliveries;
  state.counters["daemon_system_ms"] = (used.system - daemon_cpu.system) / deliveries;
}

// Two different trees in turn: no certificate of a delivery is one the
// delivery before installed, so none was decoded before.
void BM_AlternateTreeDelivery(benchmark::State& state) {
  treeDeliveries(
      state, {withoutMutualTLS(NewDelivery("a").task), withoutMutualTLS(NewDelivery("b").task)});
}
BENCHMARK(BM_AlternateTreeDelivery)->Iterations(40)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same tree again and again, as a node that is sent its tree anew: with
// enough deliveries for the daemon's CPU time per delivery, counted in the
// kernel's ticks, to be told to a few hundredths of a millisecond.
void BM_RepeatedTreeDelivery(benchmark::State& state) {
  treeDeliveries(state, {withoutMutualTLS(NewDelivery("same").task)});
}
BENCHMARK(BM_RepeatedTreeDelivery)->Iterations(400)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace kestrune::testing

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--reference-server") {
    kestrune::testing::runReferenceServer(argv[2]);
  }
  kestrune::testing::g_self = std::filesystem::canonical("/proc/self/exe");
  kestrune::testing::EnterPrivateKubernetesTree();
  const kestrune::testing::FakeSystemctl systemctl(kestrune::testing::ScratchDir() + "/systemctl");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
