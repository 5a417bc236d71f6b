// Speed and allocations of the logger's hot paths.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>

#include "log/pkg/log/internal/core.h"
#include "log/pkg/log/log.h"

namespace {

// Process-wide count of operator new calls; a benchmark reads it before and after its loop and
// reports the difference.
std::atomic<uint64_t> allocations{0};

}  // namespace

// Counts every heap allocation of the process. (GCC takes the malloc/free
// pair of a replaced operator new and delete for a mismatch.)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t size) {
  // Relaxed order is enough, as the number is only a tally and guards no other data.
  allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would be taken for exhausted memory, so an empty request asks
  // for one byte.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Memory from the operator new above comes from malloc, so both forms of delete must hand it to
// free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace kestrune::log {
namespace {

// A clock that moves 10 ms per entry: 100 entries per second, so a repeated
// message is never sampled away and the per-second time text is reused.
int64_t SteppingClock() {
  // Shared by the benchmarks that use this clock and not synchronized, so it suits single-threaded
  // ones only; BM_InfoTwoFieldsThreads takes the system clock instead.
  static int64_t now = 1'700'000'000'000'000'000;
  return now += 10'000'000;
}

// A logger that encodes every entry and discards it.
Logger DiscardingLogger(Level min_level, internal::Clock clock) {
  return internal::NewLogger(std::make_shared<internal::Core>(
      min_level, std::vector<internal::Output>{}, std::vector<internal::Output>{}, clock));
}

void ReportAllocations(benchmark::State& state, uint64_t before) {
  // kAvgIterations divides the difference by the iteration count: 2000 allocations over 1000
  // entries show as 2.
  state.counters["allocs_per_entry"] = benchmark::Counter(
      static_cast<double>(allocations.load() - before), benchmark::Counter::kAvgIterations);
}

void BM_BelowMinimumLevel(benchmark::State& state) {
  const Logger logger = DiscardingLogger(Level::Info, &internal::SystemClock);
  // Read after the logger is built, so that its own allocations stay out of the result.
  const uint64_t before = allocations.load();
  for (auto _ : state) logger.Debug("not written");
  ReportAllocations(state, before);
}
BENCHMARK(BM_BelowMinimumLevel);

void BM_BelowMinimumLevelWithArguments(benchmark::State& state) {
  const Logger logger = DiscardingLogger(Level::Info, &internal::SystemClock);
  const uint64_t before = allocations.load();
  // The level check in log() comes before MakeArg, so these four arguments are never turned into
  // values.
  for (auto _ : state) logger.Debug("not written", "attempt", 3, "path", "/etc/kubernetes/pki");
  ReportAllocations(state, before);
}
BENCHMARK(BM_BelowMinimumLevelWithArguments);

void BM_InfoTwoFields(benchmark::State& state) {
  const Logger logger = DiscardingLogger(Level::Info, &SteppingClock);
  const uint64_t before = allocations.load();
  for (auto _ : state) {
    logger.Info("PKI tree is successfully written", Bool("new_pki_tree", true),
                String("task_id", "a1b2c3"));
  }
  ReportAllocations(state, before);
}
BENCHMARK(BM_InfoTwoFields);

void BM_InfoTwoLooseArguments(benchmark::State& state) {
  const Logger logger = DiscardingLogger(Level::Info, &SteppingClock);
  const uint64_t before = allocations.load();
  // Positions 0 and 2 are the keys, 1 and 3 their values, giving the fields "unit" and "attempt".
  for (auto _ : state) logger.Info("restarted unit", "unit", "zv-master-adm.service", "attempt", 2);
  ReportAllocations(state, before);
}
BENCHMARK(BM_InfoTwoLooseArguments);

void BM_InfoWithContextAndError(benchmark::State& state) {
  // Both context fields are rendered here, outside the measured loop, so an entry pays only for
  // reusing their text.
  const Logger logger = DiscardingLogger(Level::Info, &SteppingClock)
                            .WithTaskID("0f8fad5b-d9cb-469f-a165-70867728950e")
                            .With(Bool("new_pki_tree", true));
  const errors::Error err("unable to write /etc/kubernetes/pki/ca.crt: no space left on device");
  const uint64_t before = allocations.load();
  // An error needs no key: it becomes the "error" field wherever it stands among the arguments.
  for (auto _ : state) logger.Error("failed to write PKI tree", err);
  ReportAllocations(state, before);
}
BENCHMARK(BM_InfoWithContextAndError);

void BM_InfoSampledAway(benchmark::State& state) {
  // The real clock lets many calls fall within one second, so past the first 100 only every 100th
  // is written and the loop mostly measures dropped entries.
  const Logger logger = DiscardingLogger(Level::Info, &internal::SystemClock);
  const uint64_t before = allocations.load();
  for (auto _ : state) logger.Info("repeated", Bool("new_pki_tree", true));
  ReportAllocations(state, before);
}
BENCHMARK(BM_InfoSampledAway);

void BM_InfoTwoFieldsThreads(benchmark::State& state) {
  // Static, so that both threads log through one core and the timing includes what they contend
  // for.
  static const Logger logger = DiscardingLogger(Level::Info, &internal::SystemClock);
  for (auto _ : state) {
    // Allocations are not reported here because the counter is process-wide, and each thread would
    // also count those of the other.
    logger.Info("PKI tree is successfully written", Bool("new_pki_tree", true),
                String("task_id", "a1b2c3"));
  }
}
BENCHMARK(BM_InfoTwoFieldsThreads)->Threads(2);

}  // namespace
}  // namespace kestrune::log
