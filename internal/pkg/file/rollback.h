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
  bool Changes = false;                // a file differs from the tree's now
};

// Why PlanRollback failed.
enum class PlanFailure {
  kNone,      // no error
  kUnusable,  // the generation is missing or damaged
  kRefused,   // its files do not pass the checks of a delivery, or it removes files
};

// Plans the rollback to generation `number` of `store`: loads it and checks
// it whole (GenerationStore::Load), then, unless `force`, runs the checks of
// a delivery (CheckPKITreeItems) on the files it puts back and refuses to
// remove files the tree holds now (those the write of generation N created:
// rolling back past the first delivery would empty the tree), and reports in
// `failure` which kind the returned error (if any) is. Fails with Load's
// errors, "generation <N> is damaged: <cause>", "generation <N> does not pass
// the checks of a delivery: <cause> (--force puts it back anyway)" or
// "rolling back to generation <N> would remove <M> of the tree's files
// (<first path>, ...), which its write created: the node would be left
// without them (--force removes them anyway)".
errors::Result<RollbackPlan> PlanRollback(const GenerationStore& store, int64_t number,
                                          bool force, PlanFailure& failure);

// The generation that a rollback without a number goes to: the newest whose
// files differ from the installed tree. A damaged generation is never passed
// over for an older one. Fails with "generation <N> is damaged: <reason>"
// (or Load's errors) for the first such one, "no generation is kept in
// <dir>", or "every generation kept in <dir> holds the installed tree: there
// is nothing to roll back".
errors::Result<int64_t> NewestToRollBack(const GenerationStore& store);

// Carries out `plan` under the tree lock the caller holds: the kept files in
// one batch with the durability of a delivery (a TreeWrite), preceded by the
// generation that the rollback itself makes (by `origin`; when the store
// keeps any and the rollback changes a file), then the removals, each
// directory flushed. Returns the number of the new generation, 0 when none
// was made. Fails with "unable to roll back to
// generation <N>: <cause>"; the files before the failing one are put back.
errors::Result<int64_t> Rollback(GenerationStore& store, const RollbackPlan& plan,
                                 const GenerationOrigin& origin);

}  // namespace kestrune::file
