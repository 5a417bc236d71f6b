/*
 * Swaps an empty directory in under /etc/kubernetes, from memory or from disk. The disk path is
 * made once, kept in a global for later calls, and read again by the cleanup.
 */
#include "bench/tree_bench.h"

#include <sys/mount.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "testing/private_tree.h"

namespace kestrune::bench {
namespace {

namespace fs = std::filesystem;

// The directory on the machine's disk, once made.
std::string diskDir;

}  // namespace

void RemoveDiskDir() {
  // With an error code remove_all reports failure without throwing, so Die still reaches its exit.
  std::error_code ignored;
  if (!diskDir.empty()) fs::remove_all(diskDir, ignored);
}

void Die(const std::string& what) {
  std::fprintf(stderr, "benchmark: %s\n", what.c_str());
  // std::exit skips the rest of main, including its own cleanup call.
  RemoveDiskDir();
  std::exit(2);
}

void Check(const errors::Status& status) {
  if (!status) Die(status.error().message());
}

void FreshTree(bool on_disk) {
  kestrune::testing::ResetKubernetesTree();
  if (!on_disk) {
    kestrune::testing::MountSmallKubernetesTree(16 << 20);
    return;
  }
  if (diskDir.empty()) {
    std::string pattern = "/var/tmp/kestrune-bench-XXXXXX";
    // mkdtemp fills in the X's in place; diskDir is still empty if it fails.
    if (mkdtemp(pattern.data()) == nullptr) Die("mkdtemp under /var/tmp");
    diskDir = pattern;
  }
  fs::remove_all(diskDir);
  fs::create_directory(diskDir);
  ::chmod(diskDir.c_str(), 0755);
  if (mount(diskDir.c_str(), "/etc/kubernetes", nullptr, MS_BIND, nullptr) != 0) {
    Die("bind mount");
  }
}

}  // namespace kestrune::bench
