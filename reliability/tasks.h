// Whole test deliveries as the peer sends them.
#pragma once

#include <string>

#include "pkg/kestrune/kestrune.pb.h"
#include "testing/testpki_tree.h"

namespace kestrune::reliability {

// The delivery of the whole test tree `tree` as a new tree, with or without
// its seven mTLS documents.
MasterPKITask TaskOf(const testing::TestPKITree& tree, const std::string& task_id,
                     bool with_mtls = true);

}  // namespace kestrune::reliability
