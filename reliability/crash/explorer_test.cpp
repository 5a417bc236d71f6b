// The explorer against writers broken on purpose: a writer that renames its
// files before their data is on the device, and one that returns before its
// renames are durable, both through the file-system seam, leave states that
// break the property under the ordered journal's model; the sound writer
// leaves none. Also the models' rules on small hand-made runs.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <set>

#include "lib/pkg/file/file.h"
#include "reliability/crash/check.h"
#include "reliability/crash/explorer.h"
#include "reliability/crash/record.h"
#include "testing/private_tree.h"
#include "testing/testpki_tree.h"

namespace kestrune::reliability::crash {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

constexpr char kRoot[] = "/etc/kubernetes";
constexpr char kPKI[] = "/etc/kubernetes/pki";

// Tree `variant`'s files under `dir`, as crash_writer takes them.
std::string WriteTree(int variant) {
  const std::string dir = testing::FreshScratchDir(fmt::format("tree-{}", variant));
  for (const auto& [path, contents] : testing::TestTree(variant).documents) {
    fs::create_directories(fs::path(dir + "/" + path).parent_path());
    std::ofstream(dir + "/" + path, std::ios::binary) << contents;
  }
  return dir;
}

// What the crash states of crash_writer `variant` replacing tree 0 by tree
// 1 on ext4 break: one line per kind of problem, with how many states show
// it; nullopt when no file system can be made on a loop device here.
std::optional<std::map<std::string, int>> ProblemsOf(const std::string& variant) {
  std::map<std::string, int> found;
  testing::ResetKubernetesTree();
  const std::string image = testing::ScratchDir() + "/fs.img";
  fs::remove(image);
  const std::string make = fmt::format(
      "PATH=/usr/sbin:/usr/bin:/sbin:/bin; truncate -s 32M {0} && mkfs.ext4 -q -F {0} >/dev/null "
      "2>&1 && mount -o loop {0} {1}",
      image, kRoot);
  if (std::system(make.c_str()) != 0) return std::nullopt;
  for (const char* dir : {"pki", "pki/etcd", "pki/cilium", "pki/mtls"}) {
    fs::create_directories(fmt::format("{}/{}", kRoot, dir));
  }
  const auto status = RunCommand({CRASH_WRITER, "sound", WriteTree(0)});
  EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  const std::string trace = testing::ScratchDir() + "/writer.trace";
  const std::string tree_1 = WriteTree(1);
  auto recorded = Record(kRoot, trace, [&]() -> errors::Status {
    auto traced = TraceCommand({CRASH_WRITER, variant, tree_1}, trace);
    if (!traced) return std::unexpected(traced.error());
    EXPECT_TRUE(WIFEXITED(*traced) && WEXITSTATUS(*traced) == 0) << variant;
    return {};
  });
  ::umount2(kRoot, MNT_DETACH);
  EXPECT_TRUE(recorded) << recorded.error().message();
  if (!recorded) return found;
  const TreeExpectation expected =
      ExpectationOf(kPKI, recorded->before, recorded->after, recorded->ops, {{"sa.key", "sa.pub"}});
  for (const CrashState& state :
       CrashStates(recorded->before, recorded->ops, Model::kOrderedJournal)) {
    testing::ResetKubernetesTree();
    EXPECT_TRUE(WriteImage(state.image, kRoot));
    EXPECT_TRUE(lib::file::CompleteInterruptedGroups(kPKI));
    auto now = ReadImage(kRoot);
    EXPECT_TRUE(now);
    std::set<std::string> kinds;
    for (const std::string& problem : TreeProblems(expected, now.value_or(Image{}), state.after_run)) {
      // The kind of problem: the text after the file's path.
      const size_t space = problem.find(' ');
      kinds.insert(problem.starts_with("/") ? problem.substr(space + 1) : problem);
    }
    for (const std::string& kind : kinds) ++found[kind];
  }
  return found;
}

TEST(CrashExplorerTest, FindsWhatABrokenWriterLeaves) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "LeakSanitizer cannot run under strace; the normal build runs this";
#endif
  struct Case {
    std::string variant;
    std::string problem;  // empty: none
  };
  for (const Case& c : {
           Case{"sound", ""},
           // Renamed before its data was on the device: an empty file.
           Case{"no-write-back-wait", "is neither the old file nor the new one (0 bytes)"},
           // Answered before its renames were durable.
           Case{"no-directory-flush", "the write had returned, yet not everything it wrote is there"},
       }) {
    const auto problems = ProblemsOf(c.variant);
    if (!problems) GTEST_SKIP() << "cannot make a file system on a loop device";
    const std::map<std::string, int>& found = *problems;
    std::string seen;
    for (const auto& [problem, states] : found) seen += fmt::format("\n  {} ({} states)", problem, states);
    std::cout << "[broken writer] " << c.variant << ":" << (seen.empty() ? " no problem" : seen) << "\n";
    if (c.problem.empty()) {
      EXPECT_TRUE(found.empty()) << c.variant << ":" << seen;
    } else {
      EXPECT_TRUE(found.contains(c.problem)) << c.variant << ":" << seen;
    }
  }
}

// A file renamed over another after a wait for its write-back, then its
// directory flushed; each op bound to inodes as ReadTrace binds them.
std::vector<Op> RenameOverRun(bool wait) {
  std::vector<Op> ops;
  ops.push_back({.kind = OpKind::kCreate, .inode = 10, .directory_path = "/t", .mode = 0644});
  ops.push_back({.kind = OpKind::kWrite, .inode = 10, .data = "new"});
  if (wait) ops.push_back({.kind = OpKind::kWaitWriteBack, .inode = 10});
  ops.push_back({.kind = OpKind::kLink, .path = "/t/.f.tmp-abcdeF", .inode = 10, .directory_path = "/t"});
  ops.push_back({.kind = OpKind::kRename, .path = "/t/f", .from = "/t/.f.tmp-abcdeF",
                 .directory_path = "/t"});
  ops.push_back({.kind = OpKind::kSync, .path = "/t", .inode = 1, .directory_path = "/t",
                 .directory = true});
  return ops;
}

Image OldFile() {
  Image image;
  image.names["/t"] = image.NewInode({.directory = true, .data = {}, .mode = 0755});
  image.names["/t/f"] = image.NewInode({.directory = false, .data = "old", .mode = 0644});
  return image;
}

// The contents of /t/f in each crash state, and in those after the run.
std::pair<std::set<std::string>, std::set<std::string>> Contents(const std::vector<CrashState>& states) {
  std::set<std::string> any;
  std::set<std::string> after;
  for (const CrashState& state : states) {
    const Inode* f = state.image.Find("/t/f");
    const std::string contents = f == nullptr ? "(none)" : f->data;
    any.insert(contents);
    if (state.after_run) after.insert(contents);
  }
  return {any, after};
}

TEST(CrashExplorerTest, ModelsKeepWhatTheirFlushesPromise) {
  using Set = std::set<std::string>;
  struct Case {
    std::string name;
    Model model;
    bool wait;
    Set any;
    Set after;
  };
  for (const Case& c : {
           // Ordered journal: the wait puts the data on the device before
           // the rename, the commit of the flush makes both durable.
           Case{"ordered, waited", Model::kOrderedJournal, true, {"old", "new"}, {"new"}},
           // Without the wait the rename can reach the disk before the data.
           Case{"ordered, not waited", Model::kOrderedJournal, false, {"old", "new", ""}, {"new", ""}},
           // Without a journal a wait is no flush: the data may be lost.
           Case{"no journal, waited", Model::kNoJournal, true, {"old", "new", "", std::string(3, '\0')},
                {"new", "", std::string(3, '\0')}},
       }) {
    const auto [any, after] = Contents(CrashStates(OldFile(), RenameOverRun(c.wait), c.model));
    EXPECT_EQ(any, c.any) << c.name;
    EXPECT_EQ(after, c.after) << c.name;
  }
}

}  // namespace
}  // namespace kestrune::reliability::crash
