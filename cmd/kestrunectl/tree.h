// Reading a PKI tree from disk into a delivery.
//
// kestrunectl pushes a tree by hand from a directory laid out like
// /etc/kubernetes/pki: every file of the tree under its own name, the etcd,
// cilium and mtls files in their subdirectories.
#pragma once

#include <cstddef>
#include <string>

#include "internal/pkg/file/layout.h"
#include "lib/pkg/errors/errors.h"
#include "pkg/kestrune/kestrune.pb.h"

namespace kestrune::ctl {

// The largest file ReadTask accepts.
inline constexpr size_t kMaxTreeFileSize = file::MaxTreeFileSize;

// Builds a delivery from the tree files under `dir`: each file of the layout
// that a delivery carries (all but sa.pub and mtls/mtls-ca-bundle.crt, which
// the daemon derives) fills its field with its whole contents when it exists;
// a missing one leaves the field empty. Fails when `dir` is not a readable directory, when a file
// exists but cannot be read or is larger than kMaxTreeFileSize, and when no tree file exists at
// all. task_id and new_pki_tree are left for the caller.
errors::Result<MasterPKITask> ReadTask(const std::string& dir);

}  // namespace kestrune::ctl
