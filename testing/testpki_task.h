// Test support: the complete test PKI tree as a MasterPKITask, and the files
// a delivery becomes under /etc/kubernetes/pki.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "pkg/kestrune/kestrune.pb.h"
#include "testing/testpki_tree.h"

namespace kestrune::testing {

// A delivery carrying every document of `tree`, with new_pki_tree set to
// `newPKITree`; the seven mTLS fields are left empty unless `withMtls`. The
// task id is empty.
::kestrune::MasterPKITask ToMasterPKITask(const TestPKITree& tree, bool newPKITree, bool withMtls);

// The files, relative to /etc/kubernetes/pki, that `task` becomes when
// written as a new tree, each with the contents it must hold byte for byte.
// Fields left empty are left out, and so are the derived files (sa.pub and
// the mTLS CA bundle).
std::map<std::string, std::string> ExpectedFiles(const ::kestrune::MasterPKITask& task);

// The names of the files under /etc/kubernetes/pki whose contents differ from
// `expected` (missing ones included), in name order.
std::vector<std::string> FilesNotMatching(const std::map<std::string, std::string>& expected);

}  // namespace kestrune::testing
