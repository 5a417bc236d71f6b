// Support for the reliability tests: whole test deliveries, installing one
// alone, and views of the tree on disk. The daemon and its clients come from
// testing/daemon.h and testing/clients.h.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "pkg/kestrune/kestrune.pb.h"
#include "testing/testpki_tree.h"

namespace kestrune::reliability {

// Whether resident memory says anything about the daemon's own use: not under
// AddressSanitizer, which keeps freed memory in quarantine and grows with it.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kMemoryIsMeasurable = false;
#else
inline constexpr bool kMemoryIsMeasurable = true;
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

// Files under /etc/kubernetes whose names mark them as a writer's temporary
// files.
std::vector<std::string> TemporaryFiles();

}  // namespace kestrune::reliability
