// Faults injected at each file-system call of a batch, and what its commit
// then installs, flushes and reports.
#include <fcntl.h>
#include <sys/mount.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "lib/pkg/file/file.h"
#include "lib/pkg/file/filesystem.h"
#include "testing/faulty_filesystem.h"
#include "testing/files.h"
#include "testing/private_tree.h"
#include "testing/tree_test.h"

namespace kestrune::lib::file {
namespace {

using ::testing::ElementsAreArray;
using ::testing::StartsWith;
using testing::Entries;
using testing::FaultyFileSystem;
using testing::NameOf;
using testing::PutFile;
using testing::ReadFile;
using Call = testing::FileSystemCall;

// The batch of every case: four files in three groups and two directories;
// "d" is new, the others replace an old file.
struct Fixture {
  explicit Fixture(std::string scratch) : dir(std::move(scratch)) {
    std::filesystem::create_directory(dir + "/sub");
    for (const char* name : {"a", "b", "c"}) PutFile(dir + "/" + name, "old", 0644);
  }
  FileWrite file(std::string_view name) const {
    return {fmt::format("{}/{}", dir, name), "new", 0600, fmt::format("writing {}", name)};
  }
  // The names of the files in write order, each with its group.
  static constexpr std::array<std::pair<std::string_view, int>, 4> kFiles = {
      {{"a", 0}, {"b", 1}, {"c", 1}, {"sub/d", 2}}};

  // Adds the three groups until one fails, then commits. Returns the first
  // error.
  errors::Status Run(FileSystem& fs) const {
    WriteBatch batch(fs);
    const std::array a = {file("a")};
    const std::array bc = {file("b"), file("c")};
    const std::array d = {file("sub/d")};
    errors::Status added;
    const std::array<std::span<const FileWrite>, 3> groups = {a, bc, d};
    for (std::span<const FileWrite> group : groups) {
      added = batch.Add(group);
      if (!added) break;
    }
    auto committed = batch.Commit();
    if (!added) {
      EXPECT_TRUE(committed) << committed.error().message();
      return added;
    }
    return committed;
  }

  // The files that hold the new contents; checks that the others hold their
  // old contents (or, for "d", do not exist) and that no temporary is left.
  std::vector<std::string> Installed() const {
    std::vector<std::string> installed;
    for (auto [name, group] : kFiles) {
      const auto contents = ReadFile(fmt::format("{}/{}", dir, name));
      if (contents == "new") {
        installed.emplace_back(name);
      } else {
        EXPECT_EQ(contents, name == "sub/d" ? std::nullopt : std::optional<std::string>("old"))
            << name;
      }
    }
    EXPECT_THAT(Entries(dir), ElementsAreArray({"a", "b", "c", "sub"}));
    const bool d = std::ranges::find(installed, "sub/d") != installed.end();
    EXPECT_EQ(Entries(dir + "/sub"), d ? std::vector<std::string>{"d"} : std::vector<std::string>{});
    return installed;
  }

  std::string dir;
};

// Checks that every installed file was renamed after the data of every file
// was flushed, and that its directory was flushed after its rename.
void ExpectDurable(const FaultyFileSystem& fs, const std::vector<std::string>& installed,
                   const std::string& dir) {
  const auto& events = fs.events();
  for (const std::string& name : installed) {
    const std::string base = name.substr(name.rfind('/') + 1);
    const std::string directory = name.find('/') == std::string::npos ? dir : dir + "/sub";
    const auto renamed = std::ranges::find_if(
        events, [&](const auto& event) { return event.call == Call::kRename && event.subject == base; });
    ASSERT_NE(renamed, events.end()) << name;
    EXPECT_TRUE(std::any_of(events.begin(), renamed,
                            [](const auto& event) { return event.call == Call::kFlushData; }));
    EXPECT_TRUE(std::any_of(renamed, events.end(), [&](const auto& event) {
      return event.call == Call::kSyncDir && event.subject == directory;
    })) << name << " installed but its directory not flushed after";
  }
}

using WriteBatchFaultTest = testing::TreeTest;

// Each call of a commit failing at each position: the groups before the
// failing file's are installed and durable, none of its group is (none of it
// from the failing file on, for a link or rename), nothing is left behind,
// and the error names the failing file and call.
TEST_F(WriteBatchFaultTest, EachCallFailingAtEachPosition) {
  // What a failure at a file installs of the files before it.
  enum class Installs { kGroupsBefore, kFilesBefore, kAll };
  struct Case {
    Call call;
    std::string_view op;  // in the error
    Installs installs;
  };
  const Case cases[] = {
      {Call::kOpen, "open", Installs::kGroupsBefore},
      {Call::kWrite, "write", Installs::kGroupsBefore},
      {Call::kStartWriteBack, "sync", Installs::kGroupsBefore},
      {Call::kFlushData, "sync", Installs::kGroupsBefore},
      // The files of a group are all named before the first is renamed.
      {Call::kLink, "link", Installs::kGroupsBefore},
      // A failed rename splits a group.
      {Call::kRename, "rename", Installs::kFilesBefore},
      // After its rename, with the file's data on the device: installed.
      {Call::kClose, "close", Installs::kAll},
  };
  for (const Case& c : cases) {
    for (int nth = 0; nth < static_cast<int>(Fixture::kFiles.size()); ++nth) {
      SCOPED_TRACE(fmt::format("{} #{}", NameOf(c.call), nth));
      const std::string dir = testing::FreshScratchDir(fmt::format("fault-{}", nth));
      const Fixture fixture(dir);
      FaultyFileSystem fs;
      fs.FailAt(c.call, nth);
      auto result = fixture.Run(fs);
      const auto [name, group] = Fixture::kFiles[static_cast<size_t>(nth)];
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), fmt::format("writing {}: {} {}/{}: input/output error",
                                                      name, c.op, dir, name));
      std::vector<std::string> expected;
      for (size_t i = 0; i < Fixture::kFiles.size(); ++i) {
        const auto [file, its_group] = Fixture::kFiles[i];
        if (c.installs == Installs::kAll || (i < static_cast<size_t>(nth) &&
                                             (its_group < group || c.installs == Installs::kFilesBefore))) {
          expected.emplace_back(file);
        }
      }
      const std::vector<std::string> installed = fixture.Installed();
      EXPECT_EQ(installed, expected);
      ExpectDurable(fs, installed, dir);
    }
  }
}

// A failed directory flush is reported as one, naming the directory. Here,
// without a journal (the scratch directory is an overlay), the directory is
// flushed after the names of a group and after each rename, and a failed
// flush stops the batch once the group it belongs to is whole: what comes
// after could reach the disk before what the flush was for.
TEST_F(WriteBatchFaultTest, FailedDirectoryFlushNamesTheDirectory) {
  struct Case {
    int nth;  // flushes: after a's rename, b's name, c's name, b's rename, c's, sub/d's
    bool sub;
    std::vector<std::string> installed;
  };
  for (const Case& c : {Case{0, false, {"a"}}, Case{1, false, {"a"}}, Case{3, false, {"a", "b", "c"}},
                        Case{5, true, {"a", "b", "c", "sub/d"}}}) {
    SCOPED_TRACE(c.nth);
    const std::string dir = testing::FreshScratchDir(fmt::format("sync-{}", c.nth));
    const Fixture fixture(dir);
    FaultyFileSystem fs;
    fs.FailAt(Call::kSyncDir, c.nth);
    auto result = fixture.Run(fs);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(),
              fmt::format("sync {}: input/output error", c.sub ? dir + "/sub" : dir));
    EXPECT_EQ(fixture.Installed(), c.installed);
  }
}

// Several failures in one commit: the first in write order comes first, and
// none is dropped.
TEST_F(WriteBatchFaultTest, EveryFailureIsReported) {
  const Fixture fixture(dir_);
  FaultyFileSystem fs;
  fs.FailAt(Call::kFlushData, 3);  // sub/d's write-back: the first failure met
  fs.FailAt(Call::kRename, 1);     // then b's rename
  fs.FailAt(Call::kClose, 0);      // a's close, after its rename: installed all the same
  auto result = fixture.Run(fs);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            fmt::format("writing b: rename {0}/b: input/output error; "
                        "writing a: close {0}/a: input/output error; "
                        "writing sub/d: sync {0}/sub/d: input/output error",
                        dir_));
  EXPECT_EQ(fixture.Installed(), std::vector<std::string>{"a"});
}

// Where one directory flush carries the data of the files renamed into it
// (a journal that orders data before metadata), a commit waits for each
// file's write-back; without stable storage at all (tmpfs) it neither waits
// nor flushes; elsewhere it flushes each file to stable storage before its
// rename.
TEST_F(WriteBatchFaultTest, FlushesEachFileWhereTheFileSystemDoesNotOrderData) {
  struct Case {
    std::string_view mkfs;  // "tmpfs", "overlay" (the scratch directory) or a mkfs command
    std::string_view flush;  // for each file; empty: none at all
  };
  const Case cases[] = {
      {"tmpfs", ""},
      {"overlay", "sync"},
      {"mkfs.ext4 -q -F", "wait"},
      {"mkfs.ext4 -q -F -O ^has_journal", "sync"},
      {"mkfs.ext2 -q -F", "sync"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mkfs);
    std::string dir = testing::FreshScratchDir("fs");
    if (c.mkfs == "tmpfs") {
      testing::MountSmallKubernetesTree(1 << 20);
      dir = "/etc/kubernetes";
    } else if (c.mkfs != "overlay") {
      const std::string image = testing::ScratchDir() + "/fs.img";
      std::filesystem::remove(image);
      const std::string make = fmt::format(
          "truncate -s 16M {0} && {1} {0} >/dev/null 2>&1 && mount -o loop {0} {2}", image,
          c.mkfs, dir);
      if (std::system(make.c_str()) != 0) GTEST_SKIP() << "cannot make a file system: " << make;
    }
    {
      const Fixture fixture(dir);
      FaultyFileSystem fs;
      ASSERT_TRUE(fixture.Run(fs));
      std::vector<std::string> flushes;
      for (const auto& event : fs.events()) {
        if (event.call == Call::kFlushData) flushes.push_back(event.subject);
      }
      const size_t flushed = c.flush.empty() ? 0 : Fixture::kFiles.size();
      EXPECT_EQ(flushes, std::vector<std::string>(flushed, std::string(c.flush)));
      for (const Call call : {Call::kStartWriteBack, Call::kSyncDir}) {
        const bool made = std::ranges::any_of(
            fs.events(), [call](const auto& event) { return event.call == call; });
        EXPECT_EQ(made, !c.flush.empty()) << NameOf(call);
      }
    }
    if (c.mkfs.starts_with("mkfs")) {
      ASSERT_EQ(::umount2(dir.c_str(), MNT_DETACH), 0);
    }
  }
}

// Whether a batch changes anything: the bytes of every file it replaces
// compared, a file it creates always a change, and only the groups added
// counted.
TEST_F(WriteBatchFaultTest, ChangesOnlyWhenAByteDiffersOrAFileIsNew) {
  const std::string dir = testing::FreshScratchDir("changes");
  PutFile(dir + "/a", "same", 0644);
  PutFile(dir + "/b", "same", 0644);
  // Larger than the buffer it is compared through.
  const std::string large(20000, 'x');
  const std::string large_changed = large.substr(0, large.size() - 1) + "y";
  PutFile(dir + "/large", large, 0600);
  std::filesystem::create_symlink("a", dir + "/link");
  std::filesystem::create_directory(dir + "/dir");
  struct Case {
    std::string name;
    std::vector<std::vector<std::pair<std::string, std::string_view>>> groups;
    bool changes;
  };
  const std::vector<Case> cases = {
      {"the same bytes", {{{"a", "same"}}, {{"b", "same"}}}, false},
      {"one byte", {{{"a", "same"}}, {{"b", "sama"}}}, true},
      {"shorter", {{{"a", "sam"}}}, true},
      {"longer", {{{"a", "samee"}}}, true},
      {"a new file", {{{"a", "same"}}, {{"new", "same"}}}, true},
      {"a symbolic link replaced", {{{"link", "same"}}}, true},
      {"a large file, the same", {{{"large", large}}}, false},
      {"a large file, its last byte", {{{"large", large_changed}}}, true},
      {"a large file, cut short", {{{"large", std::string_view(large).substr(1)}}}, true},
      {"a group that fails is not counted", {{{"a", "same"}}, {{"new", "x"}, {"dir", "x"}}}, false},
  };
  for (const Case& c : cases) {
    WriteBatch batch(RealFileSystem(), /*compare=*/true);
    for (const auto& group : c.groups) {
      std::vector<FileWrite> files;
      for (const auto& [name, contents] : group) files.push_back({dir + "/" + name, contents, 0600, {}});
      (void)batch.Add(files);
    }
    EXPECT_EQ(batch.Changes(), c.changes) << c.name;
  }
  // A batch that does not compare says it changes.
  WriteBatch blind;
  const FileWrite same{dir + "/a", "same", 0600, {}};
  ASSERT_TRUE(blind.Add({&same, 1}));
  EXPECT_TRUE(blind.Changes());
}

}  // namespace
}  // namespace kestrune::lib::file
