/*
 * Runs the whole inspection of a tree: reads the files of the layout, inspects each, then compares
 * them with one another and sorts the problems. The checks across files come after the loop
 * because they use the keys and certificates it collects.
 */
#include "internal/pkg/inspect/inspect.h"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "internal/pkg/file/layout.h"
#include "internal/pkg/inspect/internal/cross_checks.h"
#include "internal/pkg/inspect/internal/file_checks.h"
#include "internal/pkg/inspect/internal/inspection.h"
#include "internal/pkg/inspect/internal/problems.h"
#include "lib/pkg/file/file.h"

namespace kestrune::inspect {

using file::LayoutFile;

errors::Result<Report> InspectTree(const InspectTreeOpts& opts) {
  if (auto isDir = lib::file::RequireDirectory(opts.Dir); !isDir) {
    return std::unexpected(isDir.error());
  }
  // All reads come first, since whether an mTLS file is required depends on whether any other
  // exists, even a later one.
  std::vector<ReadResult> reads;
  bool mtlsInstalled = false;
  for (const LayoutFile& layout : file::LayoutFiles()) {
    reads.push_back(lib::file::ReadRegularFile(fmt::format("{}/{}", opts.Dir, layout.path),
                                               file::MaxTreeFileSize));
    const bool present = !reads.back() || reads.back()->has_value();
    mtlsInstalled = mtlsInstalled || (present && layout.dir == file::TreeDir::kMTLS);
  }

  Inspection inspection{
      .opts = opts,
      .report = {.dir = opts.Dir, .checkedAt = opts.Now, .expiryWarning = opts.ExpiryWarning}};
  for (size_t i = 0; i < reads.size(); ++i) {
    // reads[i] belongs to the layout entry at the same index, so the first loop must add one
    // result per entry.
    inspection.report.files.push_back(
        InspectFile(inspection, file::LayoutFiles()[i], reads[i], mtlsInstalled));
  }
  CheckKeyPairs(inspection);
  CheckSignatures(inspection);
  CheckBundle(inspection);
  SortProblems(inspection.report.problems);
  return std::move(inspection.report);
}

}  // namespace kestrune::inspect
