/*
 * Puts an installed PKI tree back to the state a stored generation recorded, in two phases.
 * PlanRollback loads a generation, reads its kept files and compares them with the tree, changing
 * nothing on disk; Rollback then takes that plan and writes it through a TreeWrite, which records
 * a generation of its own. NewestToRollBack picks a target by planning the listed generations
 * until one would change something. Refusals happen only while planning, so Rollback relies on its
 * caller having obtained a plan first.
 */
#include "internal/pkg/file/rollback.h"

#include <algorithm>
#include <filesystem>

#include "internal/pkg/file/layout.h"
#include "internal/pkg/file/pkitree.h"
#include "internal/pkg/file/transaction.h"
#include "lib/pkg/openssl/openssl.h"

namespace kestrune::file {
namespace {

// The kept files of a generation, read once, wiped when done with: private
// keys among them.
class KeptFiles {
 public:
  KeptFiles() = default;
  // Deleting the copies also suppresses moves, so the contents stay with one owner until its
  // destructor wipes them.
  KeptFiles(const KeptFiles&) = delete;
  KeptFiles& operator=(const KeptFiles&) = delete;
  ~KeptFiles() {
    for (std::string& contents : contents_) lib::openssl::Wipe(contents.data(), contents.size());
  }

  // Reads every file `generation` keeps, in layout order.
  errors::Status Read(const GenerationStore& store, const Generation& generation) {
    for (const LayoutFile& layout : LayoutFiles()) {
      const auto kept = std::ranges::find(generation.Files, layout.path, &GenerationFile::Path);
      // A file the generation's write created had no earlier contents to keep, so there is nothing
      // to read; PlanRollback lists it for removal instead.
      if (kept == generation.Files.end() || kept->Change == FileChange::kCreated) continue;
      auto contents = store.ReadKept(generation.Number, kept->Path);
      if (!contents) return std::unexpected(contents.error());
      // The three vectors grow only after a successful read, so they stay the same length and
      // index i means the same file in each.
      files_.push_back(&layout);
      modes_.push_back(kept->Mode);
      contents_.push_back(std::move(*contents));
    }
    return {};
  }

  // The delivery those files would be: each delivered item that is kept.
  WritePKITreeOpts AsDelivery() const {
    WritePKITreeOpts opts;
    opts.NewPKITree = true;
    for (size_t i = 0; i < files_.size(); ++i) {
      // source is a pointer to member naming the option this file is delivered through; it is null
      // for tree files that are not delivered items, and those are left out.
      if (files_[i]->source != nullptr) opts.*files_[i]->source = contents_[i];
    }
    return opts;
  }

  // The kept contents of tree path `path`; nullptr when it is not kept.
  const std::string* Of(std::string_view path) const {
    for (size_t i = 0; i < files_.size(); ++i) {
      if (files_[i]->path == path) return &contents_[i];
    }
    return nullptr;
  }

  size_t size() const { return files_.size(); }
  const LayoutFile& layout(size_t i) const { return *files_[i]; }
  const std::string& contents(size_t i) const { return contents_[i]; }
  mode_t mode(size_t i) const { return modes_[i]; }

 private:
  std::vector<const LayoutFile*> files_;
  std::vector<mode_t> modes_;
  std::vector<std::string> contents_;
};

// Whether the file at `path` differs from `kept` (nullptr: none kept, so any
// file there differs).
bool differsFrom(const std::string& path, const std::string* kept) {
  auto file = lib::file::ReadRegularFile(path, MaxTreeFileSize);
  // With no file to compare, there is a difference only if a kept copy would come back.
  if (!file || !*file) return kept != nullptr;
  const bool differs = kept == nullptr || (*file)->contents != *kept;
  lib::openssl::Wipe((*file)->contents.data(), (*file)->contents.size());
  return differs;
}

// The slash matters: "mtls/a" matches, "mtls-old/a" does not.
bool inMtlsDir(std::string_view path) { return path.starts_with("mtls/"); }

}  // namespace

errors::Result<RollbackPlan> PlanRollback(const GenerationStore& store, int64_t number,
                                          bool force, PlanFailure& failure) {
  // Set before the first return, so load and read errors report kUnusable; only the two refusals
  // below and the final success change it.
  failure = PlanFailure::kUnusable;
  auto generation = store.Load(number);
  if (!generation) return std::unexpected(generation.error());
  RollbackPlan plan{.From = std::move(*generation)};
  KeptFiles kept;
  if (auto read = kept.Read(store, plan.From); !read) {
    return std::unexpected(
        errors::Wrapf(read.error(), "generation {} is damaged", number));
  }
  // Force skips this check and the removal refusal further down, but not the read above: a
  // generation whose kept files cannot be read fails either way.
  if (!force) {
    if (auto checked = CheckPKITreeItems(kept.AsDelivery()); !checked) {
      failure = PlanFailure::kRefused;
      return std::unexpected(errors::Errorf(
          "generation {} does not pass the checks of a delivery: {} (--force puts it back anyway)",
          number, checked.error().message()));
    }
  }
  // Gathered over the whole loop rather than refused at the first hit, so the message can give the
  // full count and one example path.
  std::vector<std::string> removed_present;
  for (const LayoutFile& layout : LayoutFiles()) {
    const auto file = std::ranges::find(plan.From.Files, layout.path, &GenerationFile::Path);
    if (file == plan.From.Files.end()) continue;
    const std::string path = store.TreePath(file->Path);
    const bool differs = differsFrom(path, kept.Of(file->Path));
    if (file->Change == FileChange::kCreated) {
      plan.Remove.push_back(path);
      // A created file already gone from the tree is still listed in Remove, but does not count
      // towards the refusal, since the node loses nothing.
      if (differs) removed_present.push_back(path);
    } else {
      plan.PutBack.push_back(path);
    }
    plan.Changes = plan.Changes || differs;
    if (inMtlsDir(file->Path) && differs) plan.MtlsChanged = true;
  }
  if (!force && !removed_present.empty()) {
    failure = PlanFailure::kRefused;
    return std::unexpected(errors::Errorf(
        "rolling back to generation {} would remove {} of the tree's files ({}{}), which its "
        "write created: the node would be left without them (--force removes them anyway)",
        number, removed_present.size(), removed_present.front(),
        removed_present.size() > 1 ? ", ..." : ""));
  }
  failure = PlanFailure::kNone;
  return plan;
}

errors::Result<int64_t> NewestToRollBack(const GenerationStore& store) {
  auto listed = store.List();
  if (!listed) return std::unexpected(listed.error());
  if (listed->empty()) {
    return std::unexpected(errors::Errorf("no generation is kept in {}", store.Dir()));
  }
  // The first listed generation that differs wins: if 7 is listed first and matches the tree while
  // 6 does not, 6 is returned. One that cannot be planned ends the search with its error instead
  // of being passed over.
  for (const Generation& generation : *listed) {
    // Planned as forced: only whether it is whole and what it changes count.
    PlanFailure failure;
    auto plan = PlanRollback(store, generation.Number, /*force=*/true, failure);
    if (!plan) return std::unexpected(plan.error());
    if (plan->Changes) return generation.Number;
  }
  return std::unexpected(errors::Errorf(
      "every generation kept in {} holds the installed tree: there is nothing to roll back",
      store.Dir()));
}

errors::Result<int64_t> Rollback(GenerationStore& store, const RollbackPlan& plan,
                                 const GenerationOrigin& origin) {
  const int64_t number = plan.From.Number;
  const auto fail = [number](errors::Error cause) {
    return std::unexpected(
        errors::Wrapf(std::move(cause), "unable to roll back to generation {}", number));
  };
  KeptFiles kept;
  // The plan carries paths, not contents, so the kept files are read again here.
  if (auto read = kept.Read(store, plan.From); !read) return fail(read.error());
  // In the groups a delivery installs them in: a key never without its
  // certificate, after a crash as after a failure.
  std::vector<std::vector<lib::file::FileWrite>> groups(1);
  for (size_t i = 0; i < kept.size(); ++i) {
    const std::string path = store.TreePath(kept.layout(i).path);
    const std::string dir = std::filesystem::path(path).parent_path().string();
    if (auto made = lib::file::CheckOrCreateDir(dir, lib::file::DirsPerm); !made) {
      return fail(made.error());
    }
    groups.back().push_back({path, kept.contents(i), kept.mode(i), {}});
    // A group stays open while a file must be installed with the next one. For files a, b, c where
    // only a says so, the groups are {a, b}, {c} and a trailing empty one.
    if (!InstalledWithNext(kept.layout(i))) groups.emplace_back();
  }

  GenerationOrigin own = origin;
  own.Kind = "rollback";
  own.Result = "written";
  TreeWrite write(&store, std::move(own), GenerationNeed::kRequired);
  for (const auto& group : groups) {
    // The last group is empty when the final file closed its own, or when nothing was kept at all.
    if (group.empty()) continue;
    if (auto added = write.Add(group); !added) return fail(added.error());
  }
  for (const std::string& path : plan.Remove) write.Remove(path);
  KeptGeneration generation;
  if (auto written = write.Commit(generation); !written) return fail(written.error());
  // This is the number of the generation the rollback itself recorded, not the one it went back
  // to.
  return generation.Number;
}

}  // namespace kestrune::file
