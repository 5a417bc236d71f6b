/*
 * Checks the private tree through real file operations: resetting empties it, and a size limit or
 * a read-only mount makes writes fail.
 */
#include "testing/private_tree.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace kestrune::testing {
namespace {

TEST(PrivateTreeTest, StartsEmptyAndResets) {
  ResetKubernetesTree();
  EXPECT_TRUE(std::filesystem::is_empty("/etc/kubernetes"));
  std::ofstream("/etc/kubernetes/marker") << "x";
  ResetKubernetesTree();
  EXPECT_FALSE(std::filesystem::exists("/etc/kubernetes/marker"));
}

TEST(PrivateTreeTest, SmallTreeFillsUpAndTurnsReadOnly) {
  ResetKubernetesTree();
  MountSmallKubernetesTree(64 * 1024);
  {
    // The stream closes at the end of this block, since a file still open for writing would make
    // the read-only remount fail.
    std::ofstream out("/etc/kubernetes/big");
    out << std::string(256 * 1024, 'x');
    out.flush();
    EXPECT_FALSE(out.good());
  }
  SetKubernetesTreeReadOnly(true);
  std::ofstream denied("/etc/kubernetes/other");
  EXPECT_FALSE(denied.is_open());
  ResetKubernetesTree();
  EXPECT_TRUE(std::filesystem::is_empty("/etc/kubernetes"));
}

}  // namespace
}  // namespace kestrune::testing
