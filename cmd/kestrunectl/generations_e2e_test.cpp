// Generations against the real daemon: deliveries keep the files they
// replace, kestrunectl lists, compares and puts them back, with the daemon
// running or stopped. Runs in the private /etc/kubernetes of the test main.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "cmd/kestrunectl/client.h"
#include "cmd/kestrunectl/ctl_testing.h"
#include "cmd/kestrunectl/generations.h"
#include "internal/pkg/file/generations.h"
#include "internal/pkg/file/layout.h"
#include "lib/pkg/file/lock.h"
#include "testing/daemon_fixture.h"
#include "testing/files.h"
#include "testing/private_tree.h"
#include "testing/testpki_tree.h"

namespace kestrune::ctl {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Tree variant `variant` laid out like /etc/kubernetes/pki under `dir`, with
// mTLS material.
fs::path writeVariant(const fs::path& dir, int variant) {
  for (const file::LayoutFile& file : file::LayoutFiles()) {
    // Entries without a source are not written, so a directory made here holds just the files that
    // have a document in the test tree.
    if (file.source == nullptr) continue;
    WriteFile(dir / file.path, testing::TestTree(variant).Document(file.path));
  }
  return dir;
}

// Every file of the installed tree: path, bytes, mode, owner.
struct InstalledFile {
  std::string contents;
  mode_t mode;
  uid_t uid;
  gid_t gid;
  // Lets whole trees be compared with ==, so a changed mode or owner fails a test just as changed
  // bytes do.
  bool operator==(const InstalledFile&) const = default;
};

std::map<std::string, InstalledFile> installedTree() {
  std::map<std::string, InstalledFile> files;
  for (const testing::TreeFile& file : testing::KubernetesTreeFiles()) {
    // The added slash keeps out a path whose name merely begins like the PKI directory's.
    if (!file.path.starts_with(std::string(file::PKITreeDir) + "/")) continue;
    struct stat status {};
    // The owner comes from here, the bytes and mode from the TreeFile. lstat describes a symbolic
    // link itself, not the file it points to.
    EXPECT_EQ(::lstat(file.path.c_str(), &status), 0) << file.path;
    files[file.path] = {file.contents, file.mode, status.st_uid, status.st_gid};
  }
  return files;
}

// The numbers of the generation directories present, complete or not.
std::vector<std::string> generationDirs() {
  std::vector<std::string> names;
  // A missing directory is an ordinary state, as when nothing was kept, and directory_iterator
  // would throw on it.
  if (!fs::is_directory(file::GenerationsDir)) return names;
  for (const auto& entry : fs::directory_iterator(file::GenerationsDir)) {
    if (entry.is_directory()) names.push_back(entry.path().filename().string());
  }
  // The iterator promises no order. Names sort as text, which would put "10" before "2"; the
  // numbers expected in these tests have one digit.
  std::ranges::sort(names);
  return names;
}

// The number of times `needle` occurs in `text`.
size_t countOf(std::string_view text, std::string_view needle) {
  size_t count = 0;
  // Each search resumes past the last match, so "aa" counts once in "aaa". `needle` must not be
  // empty, or the position would not advance and the loop would not end.
  for (size_t at = text.find(needle); at != std::string_view::npos;
       at = text.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

// Makes the file at `path` immutable (chattr +i) for the object's life.
class Immutable {
 public:
  explicit Immutable(std::string path) : path_(std::move(path)) { EXPECT_TRUE(set(true)) << path_; }
  // Clearing the flag is needed before the file can be replaced or removed again, by the next
  // reset of the tree for one.
  ~Immutable() { EXPECT_TRUE(set(false)) << path_; }
  Immutable(const Immutable&) = delete;
  Immutable& operator=(const Immutable&) = delete;

 private:
  // Reads the flags, changes one bit and writes them back, so the file's other flags survive.
  // False when the file cannot be opened or either ioctl fails.
  bool set(bool on) const {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    // Skipped when the flags could not be read: writing the zero they start from would clear the
    // others.
    done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return done;
  }

  std::string path_;
};

// Prepares two source trees that differ, so that a test can swap the installed tree between them
// and compare it with snapshots from installedTree. Deliveries go to the daemon a test starts,
// while rollbacks run in the test's process and work on the tree directly.
class GenerationsEndToEndTest : public testing::DaemonTest {
 protected:
  void SetUp() override {
    // Goes first, because the trees are written under the directory that Dir() names.
    DaemonTest::SetUp();
    a_ = writeVariant(fs::path(Dir()) / "a", 0);
    b_ = writeVariant(fs::path(Dir()) / "b", 1);
  }

  // Given to each rollback in place of its default under /etc/kestrune.
  std::string ConfigFile() const { return Dir() + "/kestrune.yaml"; }

  RunResult Deliver(const testing::Daemon& daemon, const fs::path& tree, const std::string& id) {
    // Uses the real command, so the exit code and messages checked are those an operator would
    // see.
    return RunCtl({"deliver", "--addr", daemon.address(), "--from", tree.string(), "--new-tree",
                   "--task-id", id});
  }

  // Delivers tree a as task "a", then tree b as task "b", so that generation
  // 2 keeps the files of a; the installed tree after a goes to `tree_a`.
  // False, with the failure added, when a delivery fails.
  [[nodiscard]] bool DeliverAThenB(const testing::Daemon& daemon,
                                   std::map<std::string, InstalledFile>* tree_a = nullptr) {
    // Failures are added by hand because gtest's ASSERT macros return without a value and so do
    // not compile in a function that returns bool. The caller must check the result.
    const RunResult first = Deliver(daemon, a_, "a");
    if (first.exit_code != kExitOK) {
      ADD_FAILURE() << "delivery of a: " << first.err << daemon.Diagnostics();
      return false;
    }
    // Must be taken between the two deliveries, as the second one replaces this tree.
    if (tree_a != nullptr) *tree_a = installedTree();
    const RunResult second = Deliver(daemon, b_, "b");
    if (second.exit_code != kExitOK) {
      ADD_FAILURE() << "delivery of b: " << second.err << daemon.Diagnostics();
      return false;
    }
    return true;
  }

  fs::path a_;  // tree variant 0, laid out as the tree is, with mTLS material
  fs::path b_;  // tree variant 1, likewise
};

// Follows the numbers through two rollbacks. Delivery a makes generation 1, which notes the files
// it created; delivery b makes 2, which keeps a; the first rollback makes 3, which keeps b;
// rolling back to 3 makes 4.
TEST_F(GenerationsEndToEndTest, RollBackToTheEarlierTreeAndUndoTheRollback) {
  const std::string audit = Dir() + "/audit.log";
  auto daemon = Start({.debug = true, .extra = "audit:\n  file: \"" + audit + "\"\n"});

  ASSERT_EQ(Deliver(*daemon, a_, "deliver-a").exit_code, kExitOK) << daemon->Diagnostics();
  const auto tree_a = installedTree();
  ASSERT_EQ(Deliver(*daemon, b_, "deliver-b").exit_code, kExitOK) << daemon->Diagnostics();
  const auto tree_b = installedTree();
  // Were the two trees equal, the comparisons below would pass even if a rollback wrote nothing.
  ASSERT_NE(tree_a, tree_b);
  // The answer is the usual one.
  EXPECT_THAT(daemon->Log(), Not(HasSubstr("generation")));

  RunResult listed = RunCtl({"generations"});
  EXPECT_EQ(listed.exit_code, kExitOK) << listed.err;
  EXPECT_THAT(listed.out, HasSubstr("GEN  TIME"));
  EXPECT_THAT(listed.out, HasSubstr("deliver-b"));
  EXPECT_LT(listed.out.find("deliver-b"), listed.out.find("deliver-a"));  // newest first
  RunResult json = RunCtl({"generations", "-o", "json"});
  EXPECT_THAT(json.out, HasSubstr("\"task_id\": \"deliver-b\""));
  EXPECT_THAT(json.out, HasSubstr("\"change\": \"replaced\""));
  EXPECT_THAT(json.out, HasSubstr("\"mtime_ns\": "));  // the manifests, whole

  RunResult status = RunCtl({"status"});
  EXPECT_THAT(status.out, HasSubstr("generation: 2\n"));

  // Generation 2 holds tree A: diff names certificate fields, never key bytes.
  RunResult diff = RunCtl({"diff", "2"});
  EXPECT_EQ(diff.exit_code, kExitOK) << diff.err;
  EXPECT_THAT(diff.out, HasSubstr("apiserver.crt: differs\n"));
  EXPECT_THAT(diff.out, HasSubstr("SHA-256 fingerprint: "));
  EXPECT_THAT(diff.out, HasSubstr("apiserver.key: differs\n"));
  EXPECT_THAT(diff.out, Not(HasSubstr("PRIVATE KEY")));

  RunResult dry = RunCtl({"rollback", "--dry-run", "--config", ConfigFile()});
  EXPECT_EQ(dry.exit_code, kExitOK) << dry.err;
  EXPECT_THAT(dry.out, HasSubstr("would roll back to generation 2:\n"));
  // The dry run must leave the tree as delivery b wrote it.
  EXPECT_EQ(installedTree(), tree_b);

  // Forgets the restarts of the two deliveries, so that the calls compared below are the
  // rollback's own.
  Systemctl().Reset();
  RunResult back = RunCtl({"rollback", "--config", ConfigFile()});
  EXPECT_EQ(back.exit_code, kExitOK) << back.err;
  EXPECT_EQ(back.out,
            "rolled back to generation 2; the files replaced are kept as generation 3\n");
  EXPECT_EQ(installedTree(), tree_a);
  EXPECT_EQ(Systemctl().Calls(),
            (std::vector<std::vector<std::string>>{{"restart", "zv-master-adm.service"},
                                                   {"restart", "zv-master-health.service"},
                                                   {"restart", "zv-registry-adm.service"}}));
  EXPECT_THAT(daemon->Log(), HasSubstr("\"msg\":\"restarted zv-registry-adm.service\""));
  // The rollback's lines show up in the daemon's log because the command opens the log named in
  // the same configuration file.
  EXPECT_THAT(daemon->Log(), HasSubstr("\"msg\":\"PKI tree is rolled back\""));
  EXPECT_THAT(testing::ReadFile(audit).value_or(""), HasSubstr("\"task_id\":\"rollback-to-2\""));

  // The rollback is a generation of its own: rolling it back gives B again.
  back = RunCtl({"rollback", "3", "--config", ConfigFile()});
  EXPECT_EQ(back.exit_code, kExitOK) << back.err;
  EXPECT_EQ(installedTree(), tree_b);
  // Three kept: 2, 3 and 4.
  EXPECT_EQ(generationDirs(), (std::vector<std::string>{"2", "3", "4"}));
  // Kept files include private keys, so the directory is closed to everyone but its owner.
  EXPECT_EQ(fs::status(file::GenerationsDir).permissions(), fs::perms::owner_all);
  Stop(*daemon);
}

// Five deliveries would make generations 1 to 5. Keeping two leaves 4 and 5; keeping none must not
// even create the state directory.
TEST_F(GenerationsEndToEndTest, KeepsTheNewestAndNothingWhenTurnedOff) {
  struct Case {
    std::string extra;
    std::vector<std::string> kept;
  };
  for (const Case& c : {Case{"generations:\n  keep: 2\n", {"4", "5"}},
                        Case{"generations:\n  keep: 0\n", {}}}) {
    // Each case starts from a fresh tree, so the numbering begins at 1 again.
    testing::ResetKubernetesTree();
    auto daemon = Start({.debug = true, .extra = c.extra});
    // Each delivery changes the tree: one that changes nothing keeps nothing.
    for (int i = 0; i < 5; ++i) {
      // Sends a, b, a, b, a, so that each delivery finds the other tree installed, or none.
      ASSERT_EQ(Deliver(*daemon, i % 2 ? b_ : a_, "task").exit_code, kExitOK)
          << daemon->Diagnostics();
    }
    EXPECT_EQ(generationDirs(), c.kept) << c.extra;
    if (c.kept.empty()) {
      EXPECT_FALSE(fs::exists(file::StateDir));
    }
    // The generations dropped leave the disk once their deliveries are answered.
    const fs::path dropped = fs::path(file::StateDir) / "dropped";
    // Removal from the disk may come after the delivery is answered, so the test polls for up to
    // ten seconds instead of looking once.
    const auto due = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (fs::exists(dropped) && !fs::is_empty(dropped) && std::chrono::steady_clock::now() < due) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(!fs::exists(dropped) || fs::is_empty(dropped)) << c.extra;
    Stop(*daemon);
  }
}

TEST_F(GenerationsEndToEndTest, RefusesADamagedGenerationBeforeWritingAnything) {
  auto daemon = Start();
  ASSERT_TRUE(DeliverAThenB(*daemon));
  // With the daemon stopped, nothing but the test and its commands touches the kept files.
  Stop(*daemon);
  const auto tree_b = installedTree();
  const std::string kept = fmt::format("{}/2/{}", file::GenerationsDir, file::KeptName("admin.crt"));

  // `message` is the expected start of the error, not all of it, because the text after "bad
  // manifest: " is left open.
  struct Case {
    std::string name;
    std::function<void()> damage;
    std::string message;
  };
  // Each case damages the generation further; what is checked first shows.
  const std::string manifest = fmt::format("{}/2/{}", file::GenerationsDir, file::ManifestName);
  for (const Case& c : {
           Case{"changed file", [&] { WriteFile(kept, "x"); },
                "error: generation 2 is damaged: admin.crt: changed since it was kept\n"},
           Case{"missing file", [&] { fs::remove(kept); },
                "error: generation 2 is damaged: admin.crt: missing\n"},
           Case{"bad manifest", [&] { WriteFile(manifest, "{"); },
                "error: generation 2 is damaged: bad manifest: "},
           Case{"no generation", [&] { fs::remove_all(fs::path(manifest).parent_path()); },
                "error: generation 2 does not exist\n"},
       }) {
    c.damage();
    RunResult refused = RunCtl({"rollback", "2", "--config", ConfigFile()});
    EXPECT_EQ(refused.exit_code, kGenerationMissing) << c.name;
    EXPECT_THAT(refused.err, ::testing::StartsWith(c.message)) << c.name;
    // The refusal must come before the first write, so not one file may differ.
    EXPECT_EQ(installedTree(), tree_b) << c.name;
    // The listing says so too, in the same words.
    const std::string reason = c.message.substr(c.message.find(": ", 7) + 2);
    const std::string listed = RunCtl({"generations"}).out;
    if (c.name == "no generation") {
      EXPECT_THAT(listed, Not(HasSubstr("damaged"))) << c.name;
    } else {
      // The two blanks are the gap between RESULT and FILES, so the match also shows the reason
      // standing in its column. The expected text is cut at its line end, which the table does not
      // repeat.
      EXPECT_THAT(listed, HasSubstr("damaged  " + reason.substr(0, reason.find('\n')))) << c.name;
    }
  }
}

TEST_F(GenerationsEndToEndTest, RefusesFilesThatFailTheChecksUnlessForced) {
  auto daemon = Start();
  ASSERT_TRUE(DeliverAThenB(*daemon));
  Stop(*daemon);
  const auto tree_b = installedTree();
  // As if an older version had kept a certificate with another name: the
  // manifest is made to match, so the generation is whole but fails a check.
  const std::string dir = fmt::format("{}/2", file::GenerationsDir);
  const std::string wrong = testing::TestTree(0).Document("scheduler.crt");
  // Removed rather than written over: a kept file can be a hard link, and writing through it would
  // change the file under its other name too.
  fs::remove(dir + "/proxy.crt");
  WriteFile(dir + "/proxy.crt", wrong);
  fs::permissions(dir + "/proxy.crt", fs::perms(0644));
  auto manifest = file::DecodeManifest(*testing::ReadFile(dir + "/manifest.json"));
  ASSERT_TRUE(manifest);
  struct stat status {};
  ASSERT_EQ(::stat((dir + "/proxy.crt").c_str(), &status), 0);
  // Size and modification time must agree with the new file. Otherwise the generation would count
  // as damaged and give kGenerationMissing, not the refusal wanted here.
  for (file::GenerationFile& kept : manifest->Files) {
    if (kept.Path != "proxy.crt") continue;
    kept.Size = status.st_size;
    // The manifest holds one count of nanoseconds: 2 s and 5 ns become 2000000005.
    kept.ModifiedNs = status.st_mtim.tv_sec * 1'000'000'000LL + status.st_mtim.tv_nsec;
  }
  WriteFile(dir + "/manifest.json", file::EncodeManifest(*manifest));

  RunResult refused = RunCtl({"rollback", "2", "--config", ConfigFile()});
  EXPECT_EQ(refused.exit_code, kGenerationRefused);
  EXPECT_EQ(refused.err,
            "error: generation 2 does not pass the checks of a delivery: got invalid CN for "
            "/etc/kubernetes/pki/proxy.crt: wanted system:kube-proxy but got "
            "system:kube-scheduler (--force puts it back anyway)\n");
  EXPECT_EQ(installedTree(), tree_b);

  RunResult forced = RunCtl({"rollback", "2", "--force", "--config", ConfigFile()});
  EXPECT_EQ(forced.exit_code, kExitOK) << forced.err;
  // Forcing past the checks puts the file back exactly as kept, wrong name included.
  EXPECT_EQ(*testing::ReadFile("/etc/kubernetes/pki/proxy.crt"), wrong);
}

TEST_F(GenerationsEndToEndTest, ARollbackRacingADeliveryNeverMixesTheTwo) {
  auto daemon = Start();
  ASSERT_TRUE(DeliverAThenB(*daemon));
  const auto tree_b = installedTree();
  // Leaves a installed and b in the newest generation, so that the first round, which delivers b,
  // has something to change.
  RunResult back = RunCtl({"rollback", "--config", ConfigFile()});
  ASSERT_EQ(back.exit_code, kExitOK) << back.err;
  const auto tree_a = installedTree();
  ASSERT_NE(tree_a, tree_b);

  for (int round = 0; round < 6; ++round) {
    // While another writer holds the tree lock, the delivery waits for it.
    const auto before = installedTree();
    std::optional<lib::file::FileLock> lock;
    // The test itself plays the other writer by taking the lock that deliveries and rollbacks
    // take.
    auto locked = file::GenerationStore().LockTree();
    ASSERT_TRUE(locked);
    lock.emplace(std::move(*locked));
    RunResult delivered;
    std::thread delivery([&] { delivered = Deliver(*daemon, round % 2 ? a_ : b_, "race"); });
    // Waits 0, 100 or 200 ms, two rounds each, to let the delivery get more or less far before the
    // tree is looked at.
    std::this_thread::sleep_for(std::chrono::milliseconds(100 * (round % 3)));
    EXPECT_EQ(installedTree(), before) << "written under another writer's lock";
    // Must be released before the threads are joined, since both the delivery and the rollback
    // need the lock.
    lock.reset();
    // Either order is right. In round 0, a delivery of b that goes first is undone by the
    // rollback, leaving a; a rollback that goes first brings back b, and the delivery then changes
    // nothing. Hence the check accepts either tree, but whole.
    RunResult rolled;
    std::thread rollback([&] { rolled = RunCtl({"rollback", "--config", ConfigFile()}); });
    delivery.join();
    rollback.join();
    EXPECT_EQ(delivered.exit_code, kExitOK) << delivered.err;
    EXPECT_EQ(rolled.exit_code, kExitOK) << rolled.err;
    const auto now = installedTree();
    EXPECT_TRUE(now == tree_a || now == tree_b) << "a mix of two trees in round " << round;
  }
  Stop(*daemon);
}

TEST_F(GenerationsEndToEndTest, ListsAndRollsBackWithTheDaemonStopped) {
  auto daemon = Start();
  std::map<std::string, InstalledFile> tree_a;
  ASSERT_TRUE(DeliverAThenB(*daemon, &tree_a));
  Stop(*daemon);
  // The daemon object goes too, so the commands below have nothing but the files on disk to work
  // from.
  daemon.reset();

  RunResult listed = RunCtl({"generations"});
  EXPECT_EQ(listed.exit_code, kExitOK);
  // Task IDs here are single letters; the blanks around it make this match a cell of its own and
  // not a letter inside a word.
  EXPECT_THAT(listed.out, HasSubstr(" b "));
  RunResult back = RunCtl({"rollback", "--config", ConfigFile()});
  EXPECT_EQ(back.exit_code, kExitOK) << back.err;
  EXPECT_EQ(installedTree(), tree_a);
  RunResult none = RunCtl({"rollback", "9", "--config", ConfigFile()});
  EXPECT_EQ(none.exit_code, kGenerationMissing);
  EXPECT_EQ(none.err, "error: generation 9 does not exist\n");
}


TEST_F(GenerationsEndToEndTest, APlainRollbackNeitherPassesADamagedGenerationNorEmptiesTheTree) {
  auto daemon = Start();
  ASSERT_TRUE(DeliverAThenB(*daemon));
  Stop(*daemon);
  const auto tree_b = installedTree();
  // Generation 2, the newest, loses the second half of its manifest.
  const std::string manifest = fmt::format("{}/2/{}", file::GenerationsDir, file::ManifestName);
  const std::string text = *testing::ReadFile(manifest);
  // Half of a JSON object cannot be parsed, while the directory and its number are still there.
  WriteFile(manifest, text.substr(0, text.size() / 2));

  RunResult listed = RunCtl({"generations"});
  EXPECT_EQ(listed.exit_code, kExitOK) << listed.err;
  // The number is padded to the width of "GEN" and followed by the gap of two, then comes the dash
  // that stands for the unknown time.
  EXPECT_THAT(listed.out, HasSubstr("\n2    -"));
  EXPECT_THAT(listed.out, HasSubstr("damaged  bad manifest: "));
  EXPECT_THAT(RunCtl({"generations", "-o", "json"}).out, HasSubstr("\"damaged\": \"bad manifest: "));

  Systemctl().Reset();
  // A plain rollback must stop at the damaged newest generation instead of quietly going on to
  // generation 1, and a dry run must say the same.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"rollback", "--config", ConfigFile()},
        std::vector<std::string>{"rollback", "--dry-run", "--config", ConfigFile()}}) {
    RunResult refused = RunCtl(args);
    // The second argument tells the forms apart in a failure: "--config" or "--dry-run", and "1"
    // in the loop further down.
    EXPECT_EQ(refused.exit_code, kGenerationMissing) << args[1];
    EXPECT_THAT(refused.err, ::testing::StartsWith("error: generation 2 is damaged: bad manifest: "));
  }
  EXPECT_EQ(installedTree(), tree_b);

  // Without it, the newest is generation 1, the first delivery: putting it
  // back would remove every file. Refused unless forced, dry run or not.
  fs::remove_all(fs::path(manifest).parent_path());
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"rollback", "--config", ConfigFile()},
        std::vector<std::string>{"rollback", "--dry-run", "--config", ConfigFile()},
        std::vector<std::string>{"rollback", "1", "--config", ConfigFile()}}) {
    RunResult refused = RunCtl(args);
    EXPECT_EQ(refused.exit_code, kGenerationRefused) << args[1];
    EXPECT_EQ(refused.err,
              "error: rolling back to generation 1 would remove 44 of the tree's files "
              "(/etc/kubernetes/pki/ca.crt, ...), which its write created: the node would be "
              "left without them (--force removes them anyway)\n")
        << args[1];
  }
  EXPECT_EQ(installedTree(), tree_b);
  // Covers all five refusals since the reset above: none of them may restart a unit.
  EXPECT_TRUE(Systemctl().Calls().empty());

  RunResult forced = RunCtl({"rollback", "--force", "--config", ConfigFile()});
  EXPECT_EQ(forced.exit_code, kExitOK) << forced.err;
  // Generation 1 holds no earlier contents, just the note that its files were created, so putting
  // it back means removing them.
  EXPECT_FALSE(fs::exists("/etc/kubernetes/pki/ca.crt"));
}

TEST_F(GenerationsEndToEndTest, ATreeSentAgainKeepsNoGenerationSoHistoryStays) {
  const std::string audit = Dir() + "/audit.log";
  auto daemon = Start({.debug = true, .extra = "audit:\n  file: \"" + audit + "\"\n"});
  std::map<std::string, InstalledFile> tree_a;
  // Two of the six deliveries change the tree, the first a and the first b. The other four find
  // their own files installed, which gives the count of 4 expected below.
  for (const fs::path* tree : {&a_, &a_, &a_, &b_, &b_, &b_}) {
    ASSERT_EQ(Deliver(*daemon, *tree, "again").exit_code, kExitOK) << daemon->Diagnostics();
    // Filled once, after the first delivery, while a is the installed tree.
    if (tree_a.empty()) tree_a = installedTree();
  }
  // Generation 1 noted what A created, generation 2 kept A; nothing else.
  EXPECT_EQ(generationDirs(), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(countOf(daemon->Log(), "\"msg\":\"no generation kept: nothing changed\""), 4u);
  const std::string records = testing::ReadFile(audit).value_or("");
  EXPECT_EQ(countOf(records, "\"no_generation\":\"nothing changed\""), 4u);
  // Generation 2 belongs to a single record, that of the first b; the repeats must not claim it
  // again.
  EXPECT_EQ(countOf(records, "\"generation\":2"), 1u);

  RunResult back = RunCtl({"rollback", "--config", ConfigFile()});
  EXPECT_EQ(back.exit_code, kExitOK) << back.err;
  EXPECT_EQ(back.out,
            "rolled back to generation 2; the files replaced are kept as generation 3\n");
  EXPECT_EQ(installedTree(), tree_a);
  // Rolling back to what the tree holds already writes and restarts nothing.
  Systemctl().Reset();
  // Generation 2 holds a, which the rollback just above has installed.
  RunResult again = RunCtl({"rollback", "2", "--config", ConfigFile()});
  EXPECT_EQ(again.exit_code, kExitOK) << again.err;
  EXPECT_EQ(again.out, "generation 2 and the tree hold the same files: nothing to roll back\n");
  EXPECT_TRUE(Systemctl().Calls().empty());
  Stop(*daemon);
}

// Runs each kind of damage twice, once with generations turned off and once with three kept, and
// demands the same answer and the same tree from both. The run with them off sets the standard.
TEST_F(GenerationsEndToEndTest, KeepingAGenerationNeverChangesWhatADeliveryAnswersAndWrites) {
  // A shared_ptr<void> still destroys the object it was made from, so `damage` can hand back an
  // Immutable that clears its flag, or an empty pointer when there is nothing to undo.
  struct Case {
    std::string name;
    // Does the damage before the second delivery; what it returns undoes it.
    std::function<std::shared_ptr<void>()> damage;
    std::optional<bool> kept;  // whether the generation can still be kept, when it is sure
    bool small_disk = false;   // the tree on a file system of 1 MiB
    std::string refusal{};     // in the delivery's error, when the damage fails it
  };
  const std::string etcd_server = "/etc/kubernetes/pki/etcd/server.crt";
  const std::vector<Case> cases = {
      // A file that cannot be linked is copied.
      {"immutable file", [&] { return std::make_shared<Immutable>(etcd_server); }, true, false,
       "rename /etc/kubernetes/pki/etcd/server.crt"},
      {"state directory damaged",
       [] {
         // Also drops the generation that delivery a kept. With a plain file in its place, no
         // directory can be made under that name.
         fs::remove_all(file::GenerationsDir);
         WriteFile(file::GenerationsDir, "not a directory");
         return std::shared_ptr<void>();
       },
       false},
      // Room for about half of the second tree: it fails at the same file
      // either way, its generation made or not.
      {"full disk",
       [] {
         struct statvfs room {};
         EXPECT_EQ(::statvfs("/etc/kubernetes", &room), 0);
         // Blocks open to unprivileged users times the block size. The filler leaves 20 * 4096 =
         // 81920 bytes free; with less than that to begin with, the unsigned subtraction would
         // wrap.
         const size_t free = room.f_bavail * room.f_frsize;
         WriteFile("/etc/kubernetes/filler", std::string(free - 20 * 4096, 'x'));
         return std::shared_ptr<void>();
       },
       std::nullopt, true, "no space left on device"},
  };
  for (const Case& c : cases) {
    struct Outcome {
      RunResult delivered;
      std::map<std::string, InstalledFile> tree;
    };
    std::map<std::string, Outcome> by_keep;
    for (const std::string keep : {"0", "3"}) {
      // Both runs must start from the same state, or a difference in the outcome could come from
      // the run before.
      testing::ResetKubernetesTree();
      if (c.small_disk) testing::MountSmallKubernetesTree(1 << 20);
      auto daemon = Start({.debug = true, .extra = "generations:\n  keep: " + keep + "\n"});
      // Comes before the damage, so that the delivery under test has files to replace.
      ASSERT_EQ(Deliver(*daemon, a_, "a").exit_code, kExitOK) << daemon->Diagnostics();
      Outcome outcome;
      {
        // Lives until the end of this block: the damage lasts through the delivery and the
        // snapshot, and is undone before the daemon stops and the tree is reset.
        const std::shared_ptr<void> undo = c.damage();
        outcome.delivered = Deliver(*daemon, b_, "b");
        outcome.tree = installedTree();
      }
      const std::string log = daemon->Log();
      // The full disk sets no expectation, because the generation may or may not fit; its run is
      // judged by the comparison with the other alone.
      if (keep == "3" && c.kept) {
        const std::vector<std::string> kept =
            *c.kept ? std::vector<std::string>{"1", "2"} : std::vector<std::string>{};
        EXPECT_EQ(generationDirs(), kept) << c.name;
        // A generation that could not be kept must be logged exactly once, and one that was kept
        // not at all.
        EXPECT_EQ(countOf(log, "\"msg\":\"generation not kept: the tree is written without it\""),
                  *c.kept ? 0u : 1u)
            << c.name << "\n" << log;
      }
      Stop(*daemon);
      by_keep[keep] = std::move(outcome);
    }
    EXPECT_EQ(by_keep["3"].delivered.exit_code, by_keep["0"].delivered.exit_code) << c.name;
    EXPECT_EQ(by_keep["3"].delivered.out, by_keep["0"].delivered.out) << c.name;
    EXPECT_EQ(by_keep["3"].delivered.err, by_keep["0"].delivered.err) << c.name;
    EXPECT_EQ(by_keep["3"].tree, by_keep["0"].tree) << c.name;
    // Both runs were compared above, so looking at one of them is enough here.
    if (c.refusal.empty()) {
      EXPECT_EQ(by_keep["0"].delivered.exit_code, kExitOK) << c.name;
    } else {
      EXPECT_THAT(by_keep["0"].delivered.err, HasSubstr(c.refusal)) << c.name;
    }
  }
  // The last case leaves a full file system of 1 MiB behind, which the next test must not inherit.
  testing::ResetKubernetesTree();
}

TEST_F(GenerationsEndToEndTest, ARollbackNeedsItsConfigurationAndKeepingNoneMakesNoState) {
  RunResult missing = RunCtl({"rollback", "--config", Dir() + "/missing.yaml"});
  EXPECT_EQ(missing.exit_code, kExitUsage);
  EXPECT_THAT(missing.err, HasSubstr("missing.yaml"));

  // No daemon runs in this test, so it writes the configuration itself.
  WriteFile(ConfigFile(), "generations:\n  keep: 0\n");
  RunResult none = RunCtl({"rollback", "--config", ConfigFile()});
  EXPECT_EQ(none.exit_code, kGenerationMissing);
  EXPECT_EQ(none.err, fmt::format("error: no generation is kept in {}\n", file::GenerationsDir));
  // The rollback asks for the tree lock before it finds nothing to put back, and even so must not
  // leave a state directory behind.
  EXPECT_FALSE(fs::exists(file::StateDir));
}

TEST_F(GenerationsEndToEndTest, ADeliveryAndARollbackNeverRestartAUnitAtOnce) {
  auto daemon = Start();
  ASSERT_TRUE(DeliverAThenB(*daemon));
  // Each restart takes long enough for two passes to meet if they could.
  Systemctl().DelayEach("0.05");
  for (int round = 0; round < 4; ++round) {
    RunResult delivered;
    RunResult rolled;
    // Both start at once with no lock held by the test, so either may get to its restarts first;
    // they run after the tree lock is released, so that lock does not keep them apart.
    std::thread delivery([&] { delivered = Deliver(*daemon, round % 2 ? a_ : b_, "race"); });
    std::thread rollback([&] { rolled = RunCtl({"rollback", "--config", ConfigFile()}); });
    delivery.join();
    rollback.join();
    EXPECT_EQ(delivered.exit_code, kExitOK) << delivered.err;
    EXPECT_EQ(rolled.exit_code, kExitOK) << rolled.err;
  }
  // Twelve is one pass over the three units for each of the four rounds. Without enough restarts,
  // an empty list of overlaps would prove nothing.
  EXPECT_GE(Systemctl().Calls().size(), 12u);
  EXPECT_EQ(Systemctl().Overlaps(), std::vector<std::string>{});
  Stop(*daemon);
}

}  // namespace
}  // namespace kestrune::ctl
