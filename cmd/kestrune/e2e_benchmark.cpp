// Figures of the whole program over loopback: delivery latency with mutual
// TLS, health-check throughput next to a minimal gRPC C++ server, resident
// memory and start-up time. Runs in a private mount namespace with a scratch
// /etc/kubernetes and a fake systemctl, like the end-to-end tests.
//
//   e2e_benchmark                       the benchmarks
//   e2e_benchmark --reference-server P  (internal) the minimal server on port P
#include <benchmark/benchmark.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/health_check_service_interface.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/channel_arguments.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "cmd/kestrune/e2e_support.h"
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

std::string freshDir(const std::string& name) {
  const std::string dir = ScratchDir() + "/" + name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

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
    ::grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    channels.push_back(
        ::grpc::CreateCustomChannel(address, ::grpc::InsecureChannelCredentials(), args));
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
  const std::string dir = freshDir("health");
  ResetKubernetesTree();
  Daemon daemon(dir, FreePort(), "127.0.0.1", /*debug=*/false);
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
  for (int tries = 0;
       !Check(::grpc::CreateChannel(reference_address, ::grpc::InsecureChannelCredentials()), 1s)
            .serving;
       ++tries) {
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
// after the 200 deliveries and after 200 more.
void BM_MTLSDelivery(benchmark::State& state) {
  const std::string dir = freshDir("delivery");
  ResetKubernetesTree();
  const Delivery delivery = NewDelivery("bench");
  fs::create_directories("/etc/kubernetes/pki/mtls");
  std::ofstream("/etc/kubernetes/pki/mtls/mtls-ca-bundle.crt")
      << delivery.cluster_ca.cert_pem << "\n"
      << delivery.api_hosts_ca.cert_pem;
  std::ofstream("/etc/kubernetes/pki/mtls/mtls-server-masters.crt") << delivery.server.cert_pem;
  std::ofstream("/etc/kubernetes/pki/mtls/mtls-server-masters.key") << delivery.server.key_pem;

  const auto spawned = Clock::now();
  Daemon daemon(dir, FreePort(), "127.0.0.1", /*debug=*/false);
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
BENCHMARK(BM_MTLSDelivery)->Iterations(200)->Unit(benchmark::kMillisecond)->UseRealTime();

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
