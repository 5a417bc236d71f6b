#include <fmt/format.h>
#include <openssl/x509.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/pkg/file/layout.h"
#include "internal/pkg/inspect/inspect.h"
#include "internal/pkg/inspect/internal/cross_checks.h"
#include "internal/pkg/inspect/internal/describe.h"
#include "internal/pkg/inspect/internal/file_checks.h"
#include "internal/pkg/inspect/internal/inspection.h"
#include "internal/pkg/inspect/internal/problems.h"
#include "lib/pkg/file/file.h"
#include "lib/pkg/openssl/openssl.h"
#include "pki/pkg/pki/pki.h"

namespace kestrune::inspect {
namespace {

using file::FileKind;
using file::LayoutFile;

// What the check of a certificate file keeps of its `contents` for the checks
// across files, through `cache`, and the problems of its validity period;
// nothing for a certificate that check finds unparsable.
void certificateForFaults(Inspection& inspection, const LayoutFile& layout,
                          std::string_view contents, CertificateCache& cache) {
  auto cert = cache.Decode(contents);
  if (!cert) return;
  // What Describe() may fail on.
  if (!pki::SubjectCommonName(**cert)) return;
  auto notBefore = TimeOf(X509_get0_notBefore(cert->get()));
  auto notAfter = TimeOf(X509_get0_notAfter(cert->get()));
  if (!notBefore || !notAfter) return;
  Certificate period;
  period.notBefore = *notBefore;
  period.notAfter = *notAfter;
  CheckValidity(inspection, layout, period);
  inspection.material.certs.emplace(layout.path, std::move(*cert));
}

// What the checks across files need of the file of `layout` with `contents`,
// which outlive the inspection when `held`. The CA bundle has no part in
// them.
void materialForFaults(Inspection& inspection, const LayoutFile& layout, std::string_view contents,
                       bool held, CertificateCache& cache) {
  switch (layout.kind) {
    case FileKind::kCert:
      return certificateForFaults(inspection, layout, contents, cache);
    case FileKind::kKey:
    case FileKind::kKeypair:
      if (layout.kind == FileKind::kKeypair && layout.source == nullptr) {
        inspection.material.publicKeyTexts.emplace(layout.path, contents);
      } else if (held) {
        inspection.material.privateKeyTexts.emplace(layout.path, contents);
      } else {
        InspectPrivateKey(inspection, layout, contents);
      }
      return;
    case FileKind::kCABundle:
      return;
  }
}

}  // namespace

errors::Result<std::vector<std::string>> InstalledDeliveryFaults(const InspectTreeOpts& opts,
                                                                 const InstalledFiles& installed,
                                                                 CertificateCache& cache) {
  if (auto isDir = lib::file::RequireDirectory(opts.Dir); !isDir) {
    return std::unexpected(isDir.error());
  }
  Inspection inspection{
      .opts = opts,
      .report = {.dir = opts.Dir, .checkedAt = opts.Now, .expiryWarning = opts.ExpiryWarning}};
  for (const LayoutFile& layout : file::LayoutFiles()) {
    if (layout.kind == FileKind::kCABundle) continue;
    if (auto known = installed.find(layout.path); known != installed.end()) {
      materialForFaults(inspection, layout, known->second, /*held=*/true, cache);
      continue;
    }
    auto read = lib::file::ReadRegularFile(fmt::format("{}/{}", opts.Dir, layout.path),
                                           file::MaxTreeFileSize);
    if (!read || !*read) continue;  // missing or unreadable: no delivery fault
    materialForFaults(inspection, layout, (*read)->contents, /*held=*/false, cache);
    lib::openssl::Wipe((*read)->contents);  // it may be a key
  }
  cache.EndInspection();
  CheckKeyPairs(inspection);
  CheckSignatures(inspection);
  SortProblems(inspection.report.problems);
  return DeliveryFaults(inspection.report);
}

}  // namespace kestrune::inspect
