// Test support for this package: complete deliveries of valid material and
// the files they become.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "pkg/kestrune/kestrune.pb.h"

namespace kestrune::grpc::testing {

// A new-tree delivery with valid material for every item, the mTLS items only
// when `mtls`. Every key is `key_pem`, so deliveries made with different keys
// differ in every file.
::kestrune::MasterPKITask NewFullTask(const std::string& key_pem, bool mtls);

// The files, relative to /etc/kubernetes/pki, that `task` (a NewFullTask)
// becomes, with the contents each must hold byte for byte. Derived files
// (sa.pub, the mTLS CA bundle) are left out.
std::map<std::string, std::string> ExpectedFiles(const ::kestrune::MasterPKITask& task);

// The names of the files under /etc/kubernetes/pki whose contents differ from
// `expected` (missing ones included), in name order.
std::vector<std::string> FilesNotMatching(const std::map<std::string, std::string>& expected);

}  // namespace kestrune::grpc::testing
