// Reading a PKI tree from disk into a delivery.
//
// kestrunectl pushes a tree by hand from a directory laid out like
// /etc/kubernetes/pki: every file of the tree under its own name, the etcd,
// cilium and mtls files in their subdirectories.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "lib/pkg/errors/errors.h"
#include "pkg/kestrune/kestrune.pb.h"

namespace kestrune::ctl {

// One file of the tree and the field of MasterPKITask it is delivered in.
struct TreeFile {
  std::string_view path;                   // relative to the pki directory
  std::string* (MasterPKITask::*field)();  // the mutable accessor of its field
};

// The 42 files a delivery can carry, one per bytes field of MasterPKITask.
// sa.pub and mtls/mtls-ca-bundle.crt are not among them: the daemon derives
// both.
std::span<const TreeFile> TreeFiles();

// The largest file ReadTask accepts; a request above 4 MiB is refused by the
// server anyway.
inline constexpr size_t kMaxTreeFileSize = 4 << 20;

// Builds a delivery from the tree files under `dir`: each file that exists
// fills its field with its whole contents, a missing one leaves the field
// empty. Fails when `dir` is not a readable directory, when a file exists but
// cannot be read or is larger than kMaxTreeFileSize, and when no tree file
// exists at all. task_id and new_pki_tree are left for the caller.
errors::Result<MasterPKITask> ReadTask(const std::string& dir);

}  // namespace kestrune::ctl
