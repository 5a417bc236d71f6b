// Putting an earlier tree back: the files a generation keeps are written
// over the tree again as one batch, and the files its write created are
// removed, so that the tree is again as it was before that write.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/pkg/file/generations.h"
#include "lib/pkg/errors/errors.h"

namespace kestrune::file {

// What a rollback to one generation will do, checked before anything is
// written.
struct RollbackPlan {
  Generation From{};                   // the generation put back, checked whole
  std::vector<std::string> PutBack{};  // tree paths written with the kept files, in layout order
  std::vector<std::string> Remove{};   // tree paths removed: the files its write created
  bool MtlsChanged = false;            // a file of the mTLS directory differs from the tree's now
};

// Why PlanRollback failed.
enum class PlanFailure {
  kNone,      // no error
  kUnusable,  // the generation is missing or damaged
  kRefused,   // its files do not pass the checks of a delivery
};

// Plans the rollback to generation `number` of `store`: loads it and checks
// it whole (GenerationStore::Load), then, unless `force`, runs the checks of
// a delivery (CheckPKITreeItems) on the files it puts back, and reports in
// `failure` which of the two the returned error (if any) came from. Fails
// with Load's errors, "generation <N> is damaged: <cause>" or "generation <N>
// does not pass the checks of a delivery: <cause> (--force puts it back
// anyway)".
errors::Result<RollbackPlan> PlanRollback(const GenerationStore& store, int64_t number,
                                          bool force, PlanFailure& failure);

// Carries out `plan` under the tree lock the caller holds: the kept files in
// one batch with the durability of a delivery, preceded by the generation
// that the rollback itself makes (by `origin`; when the store keeps any),
// then the removals, each directory flushed. Returns the number of the new
// generation, 0 when none was made. Fails with "unable to roll back to
// generation <N>: <cause>"; the files before the failing one are put back.
errors::Result<int64_t> Rollback(GenerationStore& store, const RollbackPlan& plan,
                                 const GenerationOrigin& origin);

}  // namespace kestrune::file
