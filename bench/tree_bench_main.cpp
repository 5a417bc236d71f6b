// Google Benchmark main for benchmarks that write the fixed tree under
// /etc/kubernetes.
#include <benchmark/benchmark.h>

#include "bench/tree_bench.h"
#include "testing/private_tree.h"

int main(int argc, char** argv) {
  kestrune::testing::EnterPrivateKubernetesTree();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  kestrune::bench::RemoveDiskDir();
  return 0;
}
