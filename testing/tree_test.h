// Test support: the fixture of tests that write under /etc/kubernetes.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "testing/private_tree.h"

namespace kestrune::testing {

// Starts and ends each test with an empty /etc/kubernetes, and gives it a
// fresh scratch directory of its own, named after the test, in `dir_`.
class TreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetKubernetesTree();
    dir_ = FreshScratchDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
  }
  void TearDown() override { ResetKubernetesTree(); }

  std::string dir_;
};

}  // namespace kestrune::testing
