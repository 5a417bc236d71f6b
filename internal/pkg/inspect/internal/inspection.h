// An inspection under way and the material it keeps for the checks across
// files: shared by the checks of each file, the checks across files,
// InspectTree and InstalledDeliveryFaults.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/pkg/inspect/inspect.h"
#include "pki/pkg/pki/pki.h"

namespace kestrune::inspect {

// The parsed material of the tree, kept for the checks across files.
struct Material {
  std::map<std::string_view, pki::X509Ptr> certs;    // by path: its first certificate
  std::map<std::string_view, pki::EVPPKeyPtr> keys;  // by path: private keys and sa.pub
  std::vector<pki::X509Ptr> bundle;                  // every certificate of the CA bundle
  // By path: the text of sa.pub, not yet decoded (decoded only when it is not
  // the encoding of sa.key's public half).
  std::map<std::string_view, std::string> publicKeyTexts;
  // By path: the text of private keys held by the caller, not yet decoded
  // (decoded only when they do not begin with their certificate's key).
  std::map<std::string_view, std::string_view> privateKeyTexts;
};

// An inspection under way.
struct Inspection {
  const InspectTreeOpts& opts;
  Report report;
  Material material{};

  // Adds a problem of `kind` with `file` and `detail` to the report.
  void problem(ProblemKind kind, std::string_view file, std::string detail,
               Severity severity = Severity::kCritical) {
    report.problems.push_back({kind, severity, std::string(file), std::move(detail)});
  }
};

}  // namespace kestrune::inspect
