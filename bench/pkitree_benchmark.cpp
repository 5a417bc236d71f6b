// One full new-tree delivery with mTLS through WritePKITree, next to a floor
// that ensures the same five directories and writes the same bytes to the same
// files with the same crash-safe write, without any check: the ratio of the two
// is the cost of checking.
//
// Runs in a private mount namespace. Argument 0 writes to the scratch tree in
// memory (tmpfs, where flushing costs next to nothing and checks weigh most);
// argument 1 binds a fresh directory under /var/tmp (the machine's disk) onto
// /etc/kubernetes, as on a real node.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench/tree_bench.h"
#include "internal/pkg/file/pkitree.h"
#include "lib/pkg/file/file.h"
#include "testing/private_tree.h"
#include "testing/testpki_tree.h"

namespace kestrune::file {
namespace {

using bench::Check;
using bench::FreshTree;

// Every file a full delivery writes, with its bytes and mode, as found on disk
// after one delivery.
std::vector<kestrune::testing::TreeFile> WrittenFiles(const WritePKITreeOpts& opts) {
  kestrune::testing::ResetKubernetesTree();
  Check(WritePKITree(opts));
  return kestrune::testing::KubernetesTreeFiles();
}

void BM_WritePKITree(benchmark::State& state) {
  const WritePKITreeOpts opts =
      kestrune::testing::ToWritePKITreeOpts(kestrune::testing::TestTree());
  FreshTree(state.range(0) == 1);
  for (auto _ : state) Check(WritePKITree(opts));
  state.SetItemsProcessed(state.iterations());
}

void BM_WriteFloor(benchmark::State& state) {
  const std::vector<kestrune::testing::TreeFile> files =
      WrittenFiles(kestrune::testing::ToWritePKITreeOpts(kestrune::testing::TestTree()));
  const std::vector<std::string> dirs = {"/etc/kubernetes", "/etc/kubernetes/pki",
                                         "/etc/kubernetes/pki/etcd", "/etc/kubernetes/pki/cilium",
                                         "/etc/kubernetes/pki/mtls"};
  FreshTree(state.range(0) == 1);
  for (auto _ : state) {
    for (const std::string& dir : dirs)
      Check(lib::file::CheckOrCreateDir(dir, lib::file::DirsPerm));
    for (const kestrune::testing::TreeFile& file : files)
      Check(lib::file::WriteFile(file.path, file.contents, file.mode));
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["files"] = static_cast<double>(files.size());
}

BENCHMARK(BM_WritePKITree)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WriteFloor)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kestrune::file
