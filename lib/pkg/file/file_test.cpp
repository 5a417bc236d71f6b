/*
 * Runs the file library against real files and pins down what callers may rely on: error texts,
 * modes, and what is left behind after a failure. Path cleaning and mode text are checked as plain
 * functions, while most other tests work under the fixture's `dir_` or on `/etc/kubernetes`. A
 * typical test puts the old state in place with the testing helpers, makes one library call, then
 * compares contents, mode and the names in the directory. That last check reveals stray
 * temporaries, which contents alone would not. For a WriteBatch the order is Add for each group,
 * then Commit; until Commit the old files stay as they were.
 */
#include "lib/pkg/file/file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "testing/files.h"
#include "testing/private_tree.h"
#include "testing/tree_test.h"

namespace kestrune::lib::file {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing::Entries;
using ::testing::IsEmpty;
using testing::ModeOf;
using testing::PutFile;
using testing::ReadFile;
using testing::ScopedUmask;

using FileTest = testing::TreeTest;

// Cleaning works on the text alone. In "a/b/../../.." the first two ".." cancel "b" and "a", and
// the third has nothing left to cancel, so ".." stays. In a rooted path a ".." at the top is
// dropped instead: "/../a/.." becomes "/". An empty result is written ".".
TEST(CleanPathTest, Lexical) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "."},           {"/", "/"},
      {"//a//b/", "/a/b"}, {"a/./b/.", "a/b"},
      {"a/../..", ".."},   {"../../a", "../../a"},
      {"/../a/..", "/"},   {"a/b/../../..", ".."},
      {"./", "."},         {"abc/def/../ghi", "abc/ghi"},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(CleanPath(path), want) << path;
}

// Each octal digit gives one rwx triple: 0751 is 7 = rwx, 5 = r-x, 1 = --x. The leading dash is
// the file type column and is there even for mode 0.
TEST(SymbolicModeTest, PermissionBits) {
  EXPECT_EQ(SymbolicMode(DirsPerm), "-rwxr-xr-x");
  EXPECT_EQ(SymbolicMode(CertsPerm), "-rw-r--r--");
  EXPECT_EQ(SymbolicMode(KeysPerm), "-rw-------");
  EXPECT_EQ(SymbolicMode(0), "----------");
  EXPECT_EQ(SymbolicMode(0751), "-rwxr-x--x");
}

TEST_F(FileTest, ListDirectoryNamesEveryEntryOnceFromTheOffset) {
  // More names than one read of the directory returns.
  std::vector<std::string> made;
  // Padding to four digits makes creation order equal to sorted order, so `made` can be compared
  // without sorting it.
  for (int i = 0; i < 400; ++i) made.push_back(fmt::format("file-with-a-long-name-{:04}", i));
  for (const std::string& name : made) ASSERT_TRUE(WriteFile(dir_ + "/" + name, "x", 0600));
  ASSERT_EQ(::mkdir((dir_ + "/sub").c_str(), 0700), 0);
  // Appended last because "sub" sorts after every "file-..." name; another name here could break
  // the comparison below.
  made.emplace_back("sub");
  const int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::vector<std::string> listed = ListDirectory(fd);
  // A directory is read in no promised order, so the listing is sorted before it is compared.
  std::ranges::sort(listed);
  EXPECT_EQ(listed, made);
  // The first call moved the descriptor's offset to the end, and listing starts from that offset.
  // A caller that wants the names again has to rewind or reopen the directory.
  EXPECT_THAT(ListDirectory(fd), ::testing::IsEmpty()) << "the offset is at the end";
  ::close(fd);
  // A bad descriptor gives an empty list, the same answer as a directory with nothing left to
  // read.
  EXPECT_THAT(ListDirectory(-1), ::testing::IsEmpty());
}

TEST_F(FileTest, CheckOrCreateDirCreatesParentsAndSetsExactMode) {
  // With this umask a plain mkdir of 0755 yields 0755 & ~077 = 0700, so the 0755 found on the last
  // directory must come from a separate mode change.
  ScopedUmask mask(077);
  const std::string dir = dir_ + "/a/b/c";
  ASSERT_TRUE(CheckOrCreateDir(dir, DirsPerm));
  EXPECT_EQ(ModeOf(dir), 0755u);
  // Parents are created with the mode less the umask; only `dir` is set exactly.
  EXPECT_EQ(ModeOf(dir_ + "/a"), 0700u);
  EXPECT_EQ(ModeOf(dir_ + "/a/b"), 0700u);
}

TEST_F(FileTest, CheckOrCreateDirSetsModeOfExistingPaths) {
  ASSERT_EQ(::chmod("/etc/kubernetes", 0700), 0);
  ASSERT_TRUE(CheckOrCreateDir("/etc/kubernetes", DirsPerm));
  EXPECT_EQ(ModeOf("/etc/kubernetes"), 0755u);

  // The kind of an existing path is not examined.
  const std::string plain = dir_ + "/plain";
  PutFile(plain, "x", 0600);
  // Success therefore says that the path exists with this mode, not that it is a directory.
  ASSERT_TRUE(CheckOrCreateDir(plain, DirsPerm));
  EXPECT_EQ(ModeOf(plain), 0755u);
  EXPECT_TRUE(fs::is_regular_file(plain));
}

// A path that has the mode already is not changed at all: its status change
// time stays, where a mode set anew would move it.
TEST_F(FileTest, CheckOrCreateDirLeavesAPathWithItsModeAlone) {
  const std::string dir = dir_ + "/kept";
  ASSERT_TRUE(CheckOrCreateDir(dir, DirsPerm));
  struct stat before {};
  ASSERT_EQ(::stat(dir.c_str(), &before), 0);
  // File times advance in steps of the kernel's clock tick, a few milliseconds. Without this wait
  // a second mode change could carry the same time and go unnoticed.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(CheckOrCreateDir(dir, DirsPerm));
  struct stat after {};
  ASSERT_EQ(::stat(dir.c_str(), &after), 0);
  EXPECT_EQ(after.st_ctim.tv_sec, before.st_ctim.tv_sec);
  EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);

  // The counterpart: once the mode differs, the same call does change it, so leaving the path
  // alone depends on comparing modes and not on mere existence.
  ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
  ASSERT_TRUE(CheckOrCreateDir(dir, DirsPerm));
  EXPECT_EQ(ModeOf(dir), 0755u);
}

TEST_F(FileTest, CheckOrCreateDirErrors) {
  // A dangling symbolic link: missing for the status query, present for mkdir.
  const std::string dangling = dir_ + "/dangling";
  fs::create_symlink(dir_ + "/nowhere/x", dangling);
  auto created = CheckOrCreateDir(dangling, DirsPerm);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().message(),
            "unable to create directory " + dangling + ": mkdir " + dangling + ": file exists");
  // The context text wraps the mkdir error, and the errno can still be found through the wrapping,
  // so callers need not parse the message.
  ASSERT_NE(created.error().cause(), nullptr);
  EXPECT_TRUE(created.error().HasErrno(EEXIST));

  // A query failure other than "missing" goes on to the mode change.
  const std::string plain = dir_ + "/plain";
  PutFile(plain, "x", 0644);
  // The path runs through a regular file, so the query fails with ENOTDIR and not ENOENT. No mkdir
  // is tried, and the error reported is that of the chmod.
  auto under_file = CheckOrCreateDir(plain + "/sub", DirsPerm);
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error().message(), "unable to set -rwxr-xr-x permissions on " + plain +
                                              "/sub: chmod " + plain + "/sub: not a directory");

  // A link to a directory: the mode of what it leads to is not changed.
  const std::string real = dir_ + "/real";
  fs::create_directory(real);
  // Differs from DirsPerm, so a mode change that followed the link would show in the last check on
  // `real`.
  ASSERT_EQ(::chmod(real.c_str(), 0700), 0);
  fs::create_directory_symlink(real, dir_ + "/linked");
  auto linked = CheckOrCreateDir(dir_ + "/linked", DirsPerm);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message(), "unable to set -rwxr-xr-x permissions on " + dir_ +
                                          "/linked: chmod " + dir_ +
                                          "/linked: operation not supported");
  EXPECT_EQ(ModeOf(real), 0700u);

  testing::MountSmallKubernetesTree(64 * 1024);
  // A read-only mount refuses changes even to a privileged process, which permission bits would
  // not stop.
  testing::SetKubernetesTreeReadOnly(true);
  auto read_only = CheckOrCreateDir("/etc/kubernetes/pki", DirsPerm);
  ASSERT_FALSE(read_only);
  EXPECT_EQ(read_only.error().message(),
            "unable to create directory /etc/kubernetes/pki: mkdir /etc/kubernetes/pki: "
            "read-only file system");
}

TEST_F(FileTest, WriteFileCreatesWithModeLessUmask) {
  struct Case {
    // `want` is `mode` with the umask's bits cleared: 0666 & ~027 = 0640, and 0644 & ~077 = 0600.
    mode_t umask, mode, want;
  };
  for (const Case& c : {Case{022, CertsPerm, 0644}, Case{022, KeysPerm, 0600},
                        Case{077, CertsPerm, 0600}, Case{027, 0666, 0640}}) {
    ScopedUmask mask(c.umask);
    // Both values go into the name, as in "new-22-644", so each case writes a new file. A file
    // left by an earlier case would keep its own mode and hide the result.
    const std::string path = fmt::format("{}/new-{:o}-{:o}", dir_, c.umask, c.mode);
    ASSERT_TRUE(WriteFile(path, "contents\n", c.mode));
    EXPECT_EQ(ReadFile(path), "contents\n");
    EXPECT_EQ(ModeOf(path), c.want) << path;
  }
}

TEST_F(FileTest, WriteFileKeepsModeOwnerAndGroupOfExistingFile) {
  ScopedUmask mask(022);
  const std::string cert = dir_ + "/ca.crt";
  // Longer than the new contents, so any tail of the old file that survived the write would show
  // up.
  PutFile(cert, "an older and much longer certificate\n", 0600);
  // Ids unlike those of a newly created file, so they can be found afterwards only if the write
  // carried them over. Setting them needs the privilege to change owners.
  ASSERT_EQ(::chown(cert.c_str(), 1234, 5678), 0);
  ASSERT_TRUE(WriteFile(cert, "new\n", CertsPerm));
  EXPECT_EQ(ReadFile(cert), "new\n");
  // The mode argument counts for new files only: CertsPerm is 0644, yet the 0600 of the old file
  // stays.
  EXPECT_EQ(ModeOf(cert), 0600u);
  struct stat st {};
  ASSERT_EQ(::stat(cert.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 5678u);

  const std::string key = dir_ + "/ca.key";
  PutFile(key, "old", 0644);
  // The same rule in the other direction: an existing 0644 is not tightened to KeysPerm. A caller
  // that needs the stricter mode has to set it separately.
  ASSERT_TRUE(WriteFile(key, "new key", KeysPerm));
  EXPECT_EQ(ModeOf(key), 0644u);
  EXPECT_THAT(Entries(dir_), ElementsAre("ca.crt", "ca.key"));
}

TEST_F(FileTest, WriteFileReplacesWholeFileNeverInPlace) {
  const std::string path = dir_ + "/apiserver.crt";
  PutFile(path, "old contents", 0644);
  // A reader that opened the old file keeps seeing it whole.
  const int reader = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(reader, 0);
  ASSERT_TRUE(WriteFile(path, "new", CertsPerm));
  char buffer[64] = {};
  // The descriptor still refers to the old file after the path has been given to the new one; 12
  // is the length of "old contents".
  EXPECT_EQ(::pread(reader, buffer, sizeof buffer, 0), 12);
  EXPECT_EQ(std::string(buffer), "old contents");
  ::close(reader);
  EXPECT_EQ(ReadFile(path), "new");

  // Empty contents are a valid write and leave a file of size zero.
  ASSERT_TRUE(WriteFile(path, "", CertsPerm));
  EXPECT_EQ(fs::file_size(path), 0u);
  EXPECT_THAT(Entries(dir_), ElementsAre("apiserver.crt"));
}

TEST_F(FileTest, WriteFileIntoMissingDirectory) {
  const std::string path = dir_ + "/missing/apiserver.crt";
  auto written = WriteFile(path, "x", CertsPerm);
  ASSERT_FALSE(written);
  // The message names the file asked for, although what is missing is its directory. WriteFile
  // does not create parents.
  EXPECT_EQ(written.error().message(), "open " + path + ": no such file or directory");
  EXPECT_TRUE(written.error().HasErrno(ENOENT));
  EXPECT_THAT(Entries(dir_), IsEmpty());
}

TEST_F(FileTest, WriteFileRefusesDirectory) {
  const std::string sub = dir_ + "/sub";
  fs::create_directory(sub);
  auto directory = WriteFile(sub, "x", CertsPerm);
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().message(), "open " + sub + ": is a directory");
  EXPECT_TRUE(fs::is_empty(sub));
}

// A link at the path is replaced by the new file, with the mode of a new file,
// whatever it leads to (a file, nothing); a link on the way to the path is not
// followed. What a link leads to is never written.
TEST_F(FileTest, WriteFileReplacesALinkAndNeverWritesThroughOne) {
  ScopedUmask umask(022);
  fs::create_directory(dir_ + "/real");
  const std::string real = dir_ + "/real/admin.key";
  PutFile(real, "old", 0640);
  for (const auto& [name, target] :
       {std::pair{"admin.key", "real/admin.key"}, std::pair{"dangling.crt", "nowhere.crt"}}) {
    const std::string link = dir_ + "/" + name;
    fs::create_symlink(target, link);
    ASSERT_TRUE(WriteFile(link, "new", KeysPerm)) << name;
    // symlink_status looks at the path itself; a status that follows links would report a regular
    // file for a surviving link to one as well.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(link))) << name;
    EXPECT_EQ(ReadFile(link), "new") << name;
    // The first link's target has mode 0640, so 0600 shows that the mode was not taken from what
    // the link led to.
    EXPECT_EQ(ModeOf(link), 0600u) << name;
  }
  EXPECT_EQ(ReadFile(real), "old");
  EXPECT_EQ(ModeOf(real), 0640u);
  EXPECT_FALSE(fs::exists(dir_ + "/nowhere.crt"));

  fs::create_directory_symlink("real", dir_ + "/linked");
  auto through = WriteFile(dir_ + "/linked/admin.key", "new", KeysPerm);
  ASSERT_FALSE(through);
  EXPECT_EQ(through.error().message(),
            "open " + dir_ + "/linked/admin.key: not a directory");
  EXPECT_EQ(ReadFile(real), "old");
  EXPECT_THAT(Entries(dir_ + "/real"), ElementsAre("admin.key"));
}

TEST_F(FileTest, ProcessKilledWhileWritingLeavesNoTemporary) {
  const std::string path = dir_ + "/apiserver.key";
  PutFile(path, "the complete old key", 0600);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Past 4 KiB the write raises SIGXFSZ, whose default action ends the
    // process in the middle of WriteFile.
    const rlimit no_core{0, 0};
    // The contents are 1 MiB, 256 times this limit, so the write cannot complete.
    const rlimit small{4096, 4096};
    ::setrlimit(RLIMIT_CORE, &no_core);
    ::setrlimit(RLIMIT_FSIZE, &small);
    (void)WriteFile(path, std::string(1 << 20, 'k'), KeysPerm);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child whose WriteFile returned would reach _exit(0) and fail here. Being killed means no
  // cleanup code ran, so the directory must be free of temporaries without any help from the dying
  // process.
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
  EXPECT_EQ(ReadFile(path), "the complete old key");
  EXPECT_THAT(Entries(dir_), ElementsAre("apiserver.key"));
}

TEST_F(FileTest, WriteRemovesTemporariesThatAKilledWriteOfThePathLeft) {
  const std::string path = dir_ + "/apiserver.key";
  PutFile(path, "old", 0600);
  // Only the first name is a leftover of this path: a dot, the file name, ".tmp-" and six
  // characters. The second has seven characters after the dash, the third belongs to another file,
  // and the fourth lacks the leading dot, so those three must survive.
  for (const char* name : {".apiserver.key.tmp-Ab3dEf", ".apiserver.key.tmp-Ab3dEfg",
                           ".apiserver.crt.tmp-Ab3dEf", "apiserver.key.tmp-Ab3dEf"}) {
    PutFile(dir_ + "/" + name, "left behind", 0600);
  }
  ASSERT_TRUE(WriteFile(path, "new", KeysPerm));
  EXPECT_EQ(ReadFile(path), "new");
  EXPECT_THAT(Entries(dir_), ElementsAre(".apiserver.crt.tmp-Ab3dEf", ".apiserver.key.tmp-Ab3dEfg",
                                         "apiserver.key", "apiserver.key.tmp-Ab3dEf"));
}

// A batch lists each directory once, and removes what was left for every one
// of its files there, and nothing else.
TEST_F(FileTest, BatchRemovesTemporariesLeftForEachOfItsFiles) {
  // The first two belong to the files written below and go. The others stay: five characters after
  // the dash, a file outside the batch, and no leading dot.
  for (const char* name : {".admin.key.tmp-Ab3dEf", ".admin.crt.tmp-Xy9zQw", ".admin.crt.tmp-Ab3dE",
                           ".proxy.key.tmp-Ab3dEf", "admin.crt.tmp-Ab3dEf"}) {
    PutFile(dir_ + "/" + name, "left behind", 0600);
  }
  WriteBatch batch;
  const FileWrite files[] = {
      {.path = dir_ + "/admin.crt", .contents = "cert", .mode = CertsPerm, .context = {}},
      {.path = dir_ + "/admin.key", .contents = "key", .mode = KeysPerm, .context = {}},
  };
  ASSERT_TRUE(batch.Add(files));
  ASSERT_TRUE(batch.Commit());
  EXPECT_EQ(ReadFile(dir_ + "/admin.crt"), "cert");
  EXPECT_EQ(ReadFile(dir_ + "/admin.key"), "key");
  EXPECT_THAT(Entries(dir_), ElementsAre(".admin.crt.tmp-Ab3dE", ".proxy.key.tmp-Ab3dEf",
                                         "admin.crt", "admin.crt.tmp-Ab3dEf", "admin.key"));
}

TEST_F(FileTest, FailedWriteKeepsOldFileAndLeavesNoTemporary) {
  // Mounted before the old key is put there, since a mount hides what the directory held before.
  testing::MountSmallKubernetesTree(64 * 1024);
  const std::string path = "/etc/kubernetes/sa.key";
  PutFile(path, "the complete old key", 0600);
  // 256 KiB cannot fit into a 64 KiB file system, so space runs out during the write, after the
  // open has succeeded.
  auto full = WriteFile(path, std::string(256 * 1024, 'k'), KeysPerm);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(), "write /etc/kubernetes/sa.key: no space left on device");
  EXPECT_EQ(ReadFile(path), "the complete old key");
  EXPECT_THAT(Entries("/etc/kubernetes"), ElementsAre("sa.key"));

  auto fresh = WriteFile("/etc/kubernetes/sa.pub", std::string(256 * 1024, 'p'), KeysPerm);
  ASSERT_FALSE(fresh);
  EXPECT_EQ(fresh.error().message(), "write /etc/kubernetes/sa.pub: no space left on device");
  EXPECT_THAT(Entries("/etc/kubernetes"), ElementsAre("sa.key"));

  // The failure now moves to the open step, before any contents are written.
  testing::SetKubernetesTreeReadOnly(true);
  auto read_only = WriteFile(path, "new", KeysPerm);
  ASSERT_FALSE(read_only);
  EXPECT_EQ(read_only.error().message(), "open /etc/kubernetes/sa.key: read-only file system");
  EXPECT_EQ(ReadFile(path), "the complete old key");
}

// A batch installs the groups before the first one that fails, never a part
// of a group, and names the failing file with its context.
TEST_F(FileTest, WriteBatchInstallsTheGroupsBeforeTheFailingOne) {
  for (const char* name : {"a", "b", "c"}) PutFile(dir_ + "/" + name, "old", 0644);
  const FileWrite a{dir_ + "/a", "new a", CertsPerm, "writing a"};
  const FileWrite b{dir_ + "/b", "new b", CertsPerm, "writing b"};
  const FileWrite broken{dir_ + "/missing/x", "x", KeysPerm, "writing x"};
  const FileWrite c{dir_ + "/c", "new c", CertsPerm, {}};
  WriteBatch batch;
  // Each Add takes one group, here of a single file. Groups stand or fall as a whole.
  ASSERT_TRUE(batch.Add({&a, 1}));
  // `b` could be written by itself, but it shares a group with `broken` and so must keep its old
  // contents.
  const std::array pair = {b, broken};
  auto added = batch.Add(pair);
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().message(),
            "writing x: open " + dir_ + "/missing/x: no such file or directory");
  // A failed Add does not spoil the batch: Commit still installs the group accepted before it. `c`
  // was not added to this batch and stays old.
  ASSERT_TRUE(batch.Commit());
  EXPECT_EQ(ReadFile(dir_ + "/a"), "new a");
  EXPECT_EQ(ReadFile(dir_ + "/b"), "old");
  EXPECT_EQ(ReadFile(dir_ + "/c"), "old");
  EXPECT_THAT(Entries(dir_), ElementsAre("a", "b", "c"));

  // Files of several directories, new and replaced, in one batch.
  WriteBatch whole;
  fs::create_directories(dir_ + "/sub");
  const std::array files = {c, FileWrite{dir_ + "/sub/d", "new d", KeysPerm, {}}};
  ASSERT_TRUE(whole.Add(files));
  ASSERT_TRUE(whole.Commit());
  EXPECT_EQ(ReadFile(dir_ + "/c"), "new c");
  EXPECT_EQ(ReadFile(dir_ + "/sub/d"), "new d");
  EXPECT_EQ(ModeOf(dir_ + "/sub/d"), 0600);
  EXPECT_EQ(ModeOf(dir_ + "/c"), 0644);
}

// A batch that is never committed replaces nothing and leaves nothing.
TEST_F(FileTest, ReadFileReadsWholeFilesAndNamesTheFailedStep) {
  const std::string path = dir_ + "/ca.crt";
  const std::string contents(100 * 1024, 'c');
  PutFile(path, contents, 0644);
  // Qualified because the plain name ReadFile means the testing helper in this file.
  EXPECT_EQ(lib::file::ReadFile(path), contents);
  // A file whose status gives no size (procfs) is read whole all the same.
  auto status = lib::file::ReadFile("/proc/self/status");
  ASSERT_TRUE(status) << status.error().message();
  // The leading newline ties the match to the start of a line; without it "PPid:" would match too.
  EXPECT_THAT(*status, ::testing::HasSubstr("\nPid:\t"));

  const std::string missing = dir_ + "/missing.crt";
  EXPECT_EQ(lib::file::ReadFile(missing).error().message(),
            "open " + missing + ": no such file or directory");
  // Opening a directory for reading succeeds, and the first read is what fails, hence "read" in
  // the message and not "open".
  EXPECT_EQ(lib::file::ReadFile(dir_).error().message(), "read " + dir_ + ": is a directory");
}

// A file without end, or larger than any file the tools read, fails cleanly
// instead of growing the process without bound.
TEST_F(FileTest, ReadFileStopsBeyondItsBound) {
  // This device has no end and its status gives no useful size, so the bound has to hold for the
  // bytes actually read. 16777216 is 16 * 1024 * 1024.
  EXPECT_EQ(lib::file::ReadFile("/dev/zero").error().message(),
            "read /dev/zero: larger than 16777216 bytes");
  const std::string big = dir_ + "/big.crt";
  PutFile(big, std::string(MaxReadFileSize + 1, 'b'), 0644);
  EXPECT_EQ(lib::file::ReadFile(big).error().message(),
            "read " + big + ": larger than 16777216 bytes");
  // The bound is inclusive: exactly MaxReadFileSize bytes are accepted, one more is refused.
  PutFile(big, std::string(MaxReadFileSize, 'b'), 0644);
  EXPECT_EQ(lib::file::ReadFile(big)->size(), MaxReadFileSize);
}

TEST(WriteAllTest, WritesEverythingOrNamesTheOutput) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The last argument is just the name used in errors; nothing is opened under it. Five bytes fit
  // into the pipe's buffer, so the write returns although nobody is reading yet.
  ASSERT_TRUE(WriteAll(fds[1], "line\n", "/dev/pipe"));
  char buf[8] = {};
  ASSERT_EQ(::read(fds[0], buf, sizeof buf), 5);
  EXPECT_EQ(std::string_view(buf, 5), "line\n");
  ::close(fds[0]);
  ::close(fds[1]);
  // The descriptor was closed just above and nothing has been opened since, so its number is not
  // in use again and the write fails with EBADF.
  EXPECT_EQ(WriteAll(fds[1], "x", "/dev/pipe").error().message(),
            "write /dev/pipe: bad file descriptor");
}

TEST_F(FileTest, WriteBatchNotCommittedLeavesNoTrace) {
  PutFile(dir_ + "/a", "old", 0600);
  {
    // The inner scope ends the batch's life before the checks, so they see what its destructor
    // leaves after an Add without a Commit.
    WriteBatch batch;
    const FileWrite a{dir_ + "/a", "new", KeysPerm, {}};
    ASSERT_TRUE(batch.Add({&a, 1}));
  }
  EXPECT_EQ(ReadFile(dir_ + "/a"), "old");
  EXPECT_THAT(Entries(dir_), ElementsAre("a"));
}

}  // namespace
}  // namespace kestrune::lib::file
