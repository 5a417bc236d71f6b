// The generation store on a scratch tree: what a write keeps, what each
// point where a write can stop leaves behind, rotation and the manifest.
#include "internal/pkg/file/generations.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "internal/pkg/file/rollback.h"
#include "internal/pkg/file/transaction.h"
#include "lib/pkg/file/file.h"
#include "lib/pkg/file/filesystem.h"
#include "testing/faulty_filesystem.h"
#include "testing/files.h"
#include "testing/private_tree.h"

namespace kestrune::file {
namespace {

namespace fs = std::filesystem;

class GenerationStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { Fresh(); }

  // A fresh tree and store, the store's tree lock held.
  void Fresh() {
    lock_.reset();
    root_ = testing::FreshScratchDir("generations");
    tree_ = root_ + "/pki";
    fs::create_directories(tree_ + "/etcd");
    fs::create_directories(tree_ + "/mtls");
    store_.emplace(GenerationStoreOpts{.Dir = root_ + "/state/generations", .TreeDir = tree_,
                                       .Keep = 2});
    auto lock = store_->LockTree();
    ASSERT_TRUE(lock) << lock.error().message();
    lock_.emplace(std::move(*lock));
  }

  std::string path(std::string_view name) const { return tree_ + "/" + std::string(name); }

  // A write of `files` (name, contents) as the tree writer makes it: the
  // files as one group each in a TreeWrite whose calls go through `fs`, which
  // fails when its generation cannot be kept. `kept` says what became of it.
  errors::Status write(const std::vector<std::pair<std::string, std::string>>& files,
                       lib::file::FileSystem& fs = lib::file::RealFileSystem(),
                       KeptGeneration* kept = nullptr) {
    TreeWrite tree_write(&*store_, {.Kind = "delivery", .TaskID = "t", .Client = "c",
                                    .Result = "written"},
                         GenerationNeed::kRequired, fs);
    for (const auto& [name, contents] : files) {
      const lib::file::FileWrite file{path(name), contents, 0600, {}};
      EXPECT_TRUE(tree_write.Add({&file, 1}));
    }
    KeptGeneration own;
    return tree_write.Commit(kept != nullptr ? *kept : own);
  }

  // The names in directory `dir`, sorted.
  static std::vector<std::string> names(const std::string& dir) {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(dir)) {
      found.push_back(entry.path().filename().string());
    }
    std::ranges::sort(found);
    return found;
  }

  std::vector<int64_t> listed() const {
    std::vector<int64_t> numbers;
    auto all = store_->List();
    EXPECT_TRUE(all) << all.error().message();
    for (const Generation& generation : *all) numbers.push_back(generation.Number);
    return numbers;
  }

  std::string root_;
  std::string tree_;
  std::optional<GenerationStore> store_;
  std::optional<lib::file::FileLock> lock_;
};

TEST_F(GenerationStoreTest, KeepsTheReplacedInodeAndNotesCreatedFiles) {
  ASSERT_TRUE(lib::file::WriteFile(path("admin.crt"), "old", 0644));
  ASSERT_TRUE(lib::file::WriteFile(path("admin.key"), "old key", 0600));
  fs::create_symlink(path("admin.key"), path("etcd/peer.crt"));
  struct stat before {};
  ASSERT_EQ(::stat(path("admin.crt").c_str(), &before), 0);

  ASSERT_TRUE(write({{"admin.crt", "new"}, {"etcd/peer.key", "key"}, {"etcd/peer.crt", "crt"}}));

  auto generation = store_->Load(1);
  ASSERT_TRUE(generation) << generation.error().message();
  ASSERT_EQ(generation->Files.size(), 3u);
  EXPECT_EQ(generation->Files[0].Path, "admin.crt");
  EXPECT_EQ(generation->Files[0].Change, FileChange::kReplaced);
  EXPECT_EQ(generation->Files[0].Mode, 0644u);
  EXPECT_EQ(generation->Files[0].Size, before.st_size);
  EXPECT_EQ(generation->Files[0].ModifiedNs,
            before.st_mtim.tv_sec * 1'000'000'000LL + before.st_mtim.tv_nsec);
  EXPECT_EQ(generation->Files[1].Path, "etcd/peer.key");
  EXPECT_EQ(generation->Files[1].Change, FileChange::kCreated);
  // A symbolic link is replaced as it is: nothing of it, or of what it leads
  // to, is kept.
  EXPECT_EQ(generation->Files[2].Path, "etcd/peer.crt");
  EXPECT_EQ(generation->Files[2].Change, FileChange::kCreated);
  EXPECT_EQ(generation->Origin.Result, "written");
  // The kept file is the replaced inode itself: no copy.
  struct stat kept {};
  ASSERT_EQ(::stat((store_->Dir() + "/1/admin.crt").c_str(), &kept), 0);
  EXPECT_EQ(kept.st_ino, before.st_ino);
  EXPECT_EQ(*store_->ReadKept(1, "admin.crt"), "old");
  EXPECT_EQ(fs::status(store_->Dir() + "/1").permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(store_->Dir()).permissions(), fs::perms::owner_all);
  EXPECT_EQ(listed(), (std::vector<int64_t>{1}));
}

// Each point where a write can stop, and what the store makes of it: a
// generation is listed exactly when some file of its write is installed. The
// generation's manifest is renamed into place through the write's file
// system too, before the write's files: a delivery that cannot keep it is
// written without it.
TEST_F(GenerationStoreTest, AWriteStoppedAnywhereLeavesAGenerationOnlyWithItsFiles) {
  struct Case {
    std::string name;
    int failing_rename;  // 1 is the manifest's, 2 the first file's
    std::vector<int64_t> listed;
    std::string result;
  };
  for (const Case& c : {
           Case{"no manifest", 1, {}, ""},
           Case{"no file installed", 2, {}, ""},
           Case{"first file installed", 3, {1}, "write_failed"},
           Case{"all installed", 99, {1}, "written"},
       }) {
    Fresh();
    ASSERT_TRUE(lib::file::WriteFile(path("admin.crt"), "old admin", 0644));
    ASSERT_TRUE(lib::file::WriteFile(path("admin.key"), "old key", 0600));
    testing::FaultyFileSystem faulty;
    faulty.FailAt(testing::FileSystemCall::kRename, c.failing_rename - 1);
    (void)write({{"admin.crt", "new admin"}, {"admin.key", "new key"}}, faulty);
    store_->Settle();
    EXPECT_EQ(listed(), c.listed) << c.name;
    // Nothing unfinished stays behind.
    std::vector<std::string> dirs;
    for (const auto& entry : fs::directory_iterator(store_->Dir())) {
      if (entry.is_directory()) dirs.push_back(entry.path().filename());
    }
    EXPECT_EQ(dirs.size(), c.listed.size()) << c.name;
    if (!c.listed.empty()) {
      EXPECT_EQ(store_->Load(1)->Origin.Result, c.result) << c.name;
    }
  }
}

// A rollback's removals go through the write's file system too: one that
// fails is the write's error, after its files, and its generation says so.
TEST_F(GenerationStoreTest, AFailedRemovalIsTheWritesErrorAfterItsFiles) {
  ASSERT_TRUE(lib::file::WriteFile(path("admin.crt"), "old", 0644));
  ASSERT_TRUE(lib::file::WriteFile(path("admin.key"), "created", 0600));
  testing::FaultyFileSystem faulty;
  faulty.FailAt(testing::FileSystemCall::kUnlink, 0);
  TreeWrite tree_write(&*store_, {.Kind = "rollback"}, GenerationNeed::kRequired, faulty);
  const lib::file::FileWrite file{path("admin.crt"), "back", 0644, {}};
  ASSERT_TRUE(tree_write.Add({&file, 1}));
  tree_write.Remove(path("admin.key"));
  KeptGeneration kept;
  const errors::Status committed = tree_write.Commit(kept);
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error().message(),
            fmt::format("remove {}: input/output error", path("admin.key")));
  EXPECT_EQ(*testing::ReadFile(path("admin.crt")), "back");
  EXPECT_EQ(*testing::ReadFile(path("admin.key")), "created");
  auto generation = store_->Load(kept.Number);
  ASSERT_TRUE(generation) << generation.error().message();
  EXPECT_EQ(generation->Origin.Result, "write_failed");
}

TEST_F(GenerationStoreTest, AWriteKeepsAGenerationOnlyWhenItChangesAFile) {
  ASSERT_TRUE(lib::file::WriteFile(path("admin.crt"), "old", 0644));
  ASSERT_TRUE(lib::file::WriteFile(path("admin.key"), "key", 0600));
  KeptGeneration kept;
  ASSERT_TRUE(write({{"admin.crt", "old"}, {"admin.key", "key"}}, lib::file::RealFileSystem(), &kept));
  EXPECT_TRUE(kept.Unchanged);
  EXPECT_EQ(kept.Number, 0);
  EXPECT_TRUE(listed().empty());
  // One byte of the last file differs.
  ASSERT_TRUE(write({{"admin.crt", "old"}, {"admin.key", "kez"}}, lib::file::RealFileSystem(), &kept));
  EXPECT_FALSE(kept.Unchanged);
  EXPECT_EQ(kept.Number, 1);
  EXPECT_EQ(*store_->ReadKept(1, "admin.key"), "key");
}

// A delivery goes ahead without the generation it cannot keep; a rollback,
// which needs its generation, installs nothing.
TEST_F(GenerationStoreTest, AGenerationThatCannotBeKeptFailsOnlyAWriteThatNeedsIt) {
  ASSERT_TRUE(lib::file::WriteFile(path("admin.crt"), "old", 0644));
  fs::remove_all(store_->Dir());
  ASSERT_TRUE(lib::file::WriteFile(store_->Dir(), "not a directory", 0600));
  for (const GenerationNeed need : {GenerationNeed::kRequired, GenerationNeed::kBestEffort}) {
    const bool required = need == GenerationNeed::kRequired;
    TreeWrite tree_write(&*store_, {.Kind = "delivery"}, need);
    const lib::file::FileWrite file{path("admin.crt"), required ? "rollback" : "delivery", 0600, {}};
    ASSERT_TRUE(tree_write.Add({&file, 1}));
    KeptGeneration kept;
    const errors::Status committed = tree_write.Commit(kept);
    const std::string failure =
        fmt::format("unable to keep generation 1: mkdir {}/1: not a directory", store_->Dir());
    if (required) {
      ASSERT_FALSE(committed);
      EXPECT_EQ(committed.error().message(), failure);
      EXPECT_EQ(*testing::ReadFile(path("admin.crt")), "old");
    } else {
      ASSERT_TRUE(committed) << committed.error().message();
      ASSERT_TRUE(kept.Failure);
      EXPECT_EQ(kept.Failure->message(), failure);
      EXPECT_EQ(*testing::ReadFile(path("admin.crt")), "delivery");
    }
  }
}

TEST_F(GenerationStoreTest, AKilledWriteIsDroppedAtTheNextSettle) {
  ASSERT_TRUE(lib::file::WriteFile(path("admin.crt"), "old", 0644));
  // Killed before the generation was complete: the directory has no manifest.
  auto unfinished = store_->Begin({}, std::vector<std::string>{path("admin.crt")});
  ASSERT_TRUE(unfinished);
  EXPECT_TRUE(listed().empty());
  store_->Settle();
  EXPECT_FALSE(fs::exists(store_->Dir() + "/1"));

  // Killed after the generation was complete, before the write's first file.
  auto pending = store_->Begin({}, std::vector<std::string>{path("admin.crt")});
  ASSERT_TRUE(pending);
  ASSERT_TRUE(store_->Complete(*pending));
  EXPECT_TRUE(store_->Load(1)) << "whole";
  EXPECT_TRUE(listed().empty()) << "its write installed nothing";
  store_->Settle();
  EXPECT_FALSE(fs::exists(store_->Dir() + "/1"));
}

TEST_F(GenerationStoreTest, KeepsTheNewestOnly) {
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(write({{"admin.crt", std::to_string(i)}}));
  EXPECT_EQ(listed(), (std::vector<int64_t>{5, 4}));
  EXPECT_EQ(*store_->ReadKept(5, "admin.crt"), "3");
  EXPECT_EQ(store_->Newest(), 5);

  // A generation dropped leaves the store at once, and the disk once swept:
  // by the writer's owner, or by the next write at the latest.
  const std::string dropped = root_ + "/state/dropped";
  EXPECT_EQ(names(store_->Dir()), (std::vector<std::string>{"4", "5"}));
  EXPECT_EQ(names(dropped), (std::vector<std::string>{"3"}));
  store_->SweepDropped();
  EXPECT_THAT(names(dropped), ::testing::IsEmpty());
  // What a stop before the sweep leaves behind, the Settle of the next start
  // removes.
  ASSERT_TRUE(write({{"admin.crt", "5"}}));
  EXPECT_EQ(names(dropped), (std::vector<std::string>{"4"}));
  GenerationStore({.Dir = store_->Dir(), .TreeDir = tree_, .Keep = 2}).Settle();
  EXPECT_THAT(names(dropped), ::testing::IsEmpty());
  EXPECT_EQ(listed(), (std::vector<int64_t>{6, 5}));
}

TEST_F(GenerationStoreTest, LoadRefusesWhatIsNotWhole) {
  ASSERT_TRUE(lib::file::WriteFile(path("admin.crt"), "old", 0644));
  ASSERT_TRUE(write({{"admin.crt", "new"}}));
  const std::string kept = store_->Dir() + "/1/admin.crt";
  fs::permissions(kept, fs::perms(0600));
  EXPECT_EQ(store_->Load(1).error().message(),
            "generation 1 is damaged: admin.crt: mode 0600, the manifest says 0644");
  fs::permissions(kept, fs::perms(0644));
  EXPECT_TRUE(store_->Load(1));
  EXPECT_EQ(store_->Load(7).error().message(), "generation 7 does not exist");
}

// A rollback puts the replaced files back and removes the created ones; its
// own generation notes them as removed, so undoing it brings them back.
TEST_F(GenerationStoreTest, RollbackRemovesWhatTheWriteCreatedAndCanBeUndone) {
  ASSERT_TRUE(lib::file::WriteFile(path("admin.crt"), "old", 0644));
  ASSERT_TRUE(write({{"admin.crt", "new"}, {"mtls/mtls-ca-bundle.crt", "bundle"}}));

  // The kept files are no certificates: only --force puts them back.
  PlanFailure failure = PlanFailure::kNone;
  auto refused = PlanRollback(*store_, 1, false, failure);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(),
              ::testing::StartsWith("generation 1 does not pass the checks of a delivery: "));
  EXPECT_EQ(failure, PlanFailure::kRefused);
  EXPECT_FALSE(PlanRollback(*store_, 7, true, failure));
  EXPECT_EQ(failure, PlanFailure::kUnusable);
  auto plan = PlanRollback(*store_, 1, true, failure);
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ(failure, PlanFailure::kNone);
  EXPECT_EQ(plan->PutBack, (std::vector<std::string>{path("admin.crt")}));
  EXPECT_EQ(plan->Remove, (std::vector<std::string>{path("mtls/mtls-ca-bundle.crt")}));
  EXPECT_TRUE(plan->MtlsChanged);
  auto rolled = Rollback(*store_, *plan, {.Kind = "rollback", .TaskID = "back", .Client = "me",
                                          .Result = {}});
  ASSERT_TRUE(rolled) << rolled.error().message();
  EXPECT_EQ(*rolled, 2);
  EXPECT_EQ(*testing::ReadFile(path("admin.crt")), "old");
  EXPECT_FALSE(fs::exists(path("mtls/mtls-ca-bundle.crt")));
  auto kept = store_->Load(2);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->Origin.Kind, "rollback");
  EXPECT_EQ(kept->Files.back().Change, FileChange::kRemoved);

  auto undo = PlanRollback(*store_, 2, true, failure);
  ASSERT_TRUE(undo);
  ASSERT_TRUE(Rollback(*store_, *undo, {}));
  EXPECT_EQ(*testing::ReadFile(path("admin.crt")), "new");
  EXPECT_EQ(*testing::ReadFile(path("mtls/mtls-ca-bundle.crt")), "bundle");
}

}  // namespace
}  // namespace kestrune::file
