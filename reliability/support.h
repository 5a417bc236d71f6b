// Support for the reliability tests: whole test deliveries, installing one
// alone, and views of the tree on disk. The daemon and its clients come from
// testing/daemon.h and testing/clients.h.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "pkg/kestrune/kestrune.pb.h"
#include "testing/clients.h"
#include "testing/daemon.h"
#include "testing/private_tree.h"
#include "testing/testpki_tree.h"
#include "testing/wait.h"

namespace kestrune::reliability {

// The shared test harness, by the names the reliability tests use.
using testing::Daemon;
using testing::DaemonOpts;
using testing::Deliver;
using testing::Dial;
using testing::DialMTLS;
using testing::RawCall;
using testing::Serving;
using testing::SnapshotKubernetesTree;

// Whether resident memory says anything about the daemon's own use: not under
// AddressSanitizer, which keeps freed memory in quarantine and grows with it.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kMemoryIsMeasurable = false;
#else
inline constexpr bool kMemoryIsMeasurable = true;
#endif

// How many times slower the daemon runs here than in a normal build: the
// bounds on its answers hold for the normal build and stretch by this much
// under the sanitizers.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr int kSlowdown = 5;
#else
inline constexpr int kSlowdown = 1;
#endif

// The whole test tree `tree` as a new-tree delivery with `task_id`, with or
// without its seven mTLS documents.
MasterPKITask TaskOf(const testing::TestPKITree& tree, const std::string& task_id,
                     bool with_mtls = true);

// Every regular file under /etc/kubernetes with its contents, by path.
using Tree = std::map<std::string, std::string>;

// The files that `task` alone makes in an empty tree: empties /etc/kubernetes,
// delivers `task` in clear text to a daemon started in <scratch>/`name`, and
// takes a snapshot of the tree. Records test failures.
Tree InstallAlone(const MasterPKITask& task, const std::string& name);

// Test trees 0 and 1 as new-tree deliveries without mTLS material (task ids
// "tree-a" and "tree-b"), and the files each makes alone in an empty tree.
struct TwoTrees {
  MasterPKITask a = {};
  MasterPKITask b = {};
  Tree files_a = {};
  Tree files_b = {};
};

// The two trees, made on first use, which starts two daemons and empties
// /etc/kubernetes (run it before the tests, from a suite's set-up).
const TwoTrees& ClearTextTrees();

using ::kestrune::testing::Eventually;

// Files under /etc/kubernetes whose names mark them as a writer's temporary
// files.
std::vector<std::string> TemporaryFiles();

}  // namespace kestrune::reliability
