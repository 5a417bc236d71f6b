// What keeping generations costs a delivery: one full new-tree delivery with
// mTLS through WritePKITree with generations off, then one with them on (3
// kept), alternating in the same run so that both see the same disk and
// cache; the counters give the median time of each and their ratio.
//
// Runs in a private mount namespace. Argument 0 writes to the scratch tree in
// memory (tmpfs); argument 1 binds a fresh directory under /var/tmp (the
// machine's disk) onto /etc/kubernetes, as on a real node.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "bench/tree_bench.h"
#include "internal/pkg/file/generations.h"
#include "internal/pkg/file/pkitree.h"
#include "internal/pkg/file/transaction.h"
#include "testing/testpki_tree.h"

namespace kestrune::file {
namespace {

using bench::Die;
using bench::FreshTree;

double median(std::vector<double> values) {
  std::ranges::sort(values);
  return values.empty() ? 0 : values[values.size() / 2];
}

// Microseconds one delivery of `opts` takes, keeping generations in `store`
// when not null.
double timedDelivery(const WritePKITreeOpts& opts, GenerationStore* store) {
  const auto started = std::chrono::steady_clock::now();
  WriteFailure failure;
  if (store != nullptr) {
    auto lock = store->LockTree();
    if (!lock) Die(lock.error().message());
    KeptGeneration kept;
    if (auto written = WritePKITree(opts, failure, store,
                                    {.Kind = "delivery", .TaskID = "bench", .Client = "bench",
                                     .Result = {}},
                                    kept);
        !written) {
      Die(written.error().message());
    }
  } else if (auto written = WritePKITree(opts, failure); !written) {
    Die(written.error().message());
  }
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - started)
      .count();
}

void BM_DeliveryGenerationsOffThenOn(benchmark::State& state) {
  const WritePKITreeOpts opts =
      kestrune::testing::ToWritePKITreeOpts(kestrune::testing::TestTree());
  FreshTree(state.range(0) == 1);
  GenerationStore store({.Keep = 3});
  timedDelivery(opts, nullptr);  // the tree exists: every delivery replaces every file
  std::vector<double> off;
  std::vector<double> on;
  for (auto _ : state) {
    off.push_back(timedDelivery(opts, nullptr));
    on.push_back(timedDelivery(opts, &store));
    store.SweepDropped();  // as the daemon does once a delivery is answered
  }
  state.counters["off_median_us"] = median(off);
  state.counters["on_median_us"] = median(on);
  state.counters["on_over_off"] = median(on) / median(off);
}

BENCHMARK(BM_DeliveryGenerationsOffThenOn)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kestrune::file
