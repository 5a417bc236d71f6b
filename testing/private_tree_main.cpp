// GoogleTest main for tests that write the fixed tree under /etc/kubernetes.
#include <gtest/gtest.h>

#include "testing/private_tree.h"

int main(int argc, char** argv) {
  kestrune::testing::EnterPrivateKubernetesTree();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
