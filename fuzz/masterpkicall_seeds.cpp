// Writes the seed requests of masterpkicall_fuzzer into the directory named by
// its argument: a complete new tree, a renewal without the cluster CAs, a
// delivery without mTLS material, and an empty request. Run once; the output
// is committed under corpus/masterpkicall_fuzzer/.
#include <optional>
#include <string>

#include "fuzz/seeds.h"
#include "pkg/kestrune/kestrune.pb.h"
#include "testing/testpki_task.h"
#include "testing/testpki_tree.h"

namespace {

void write(const std::string& path, const kestrune::MasterPKITask& task) {
  kestrune::fuzz::WriteSeed(path, task.SerializeAsString());
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<std::string> corpus = kestrune::fuzz::CorpusDir(argc, argv);
  if (!corpus) return 2;
  const std::string& dir = *corpus;
  const auto& tree = kestrune::testing::TestTree(0);
  auto full = kestrune::testing::ToMasterPKITask(tree, /*newPKITree=*/true, /*withMtls=*/true);
  full.set_task_id("seed-full");
  write(dir + "/full", full);

  auto renewal = full;
  renewal.set_task_id("seed-renewal");
  renewal.set_new_pki_tree(false);
  write(dir + "/renewal", renewal);

  auto no_mtls = kestrune::testing::ToMasterPKITask(tree, /*newPKITree=*/false, /*withMtls=*/false);
  no_mtls.set_task_id("seed-no-mtls");
  write(dir + "/no_mtls", no_mtls);

  write(dir + "/empty", kestrune::MasterPKITask());
  return 0;
}
