// The generation store.
//
// What it promises: after any crash, either a write's files and its
// generation are both there, or neither is; a generation directory that is
// listed is complete (its manifest, and every file the manifest keeps).
//
// How it holds, on top of WriteBatch's own argument (lib/pkg/file/batch.cpp):
// 1. Under the tree lock, before anything of the write is installed, Begin
//    makes the directory <N> of the new generation and hard-links each file
//    that the write will replace into it. A link copies nothing: the kept
//    file is the replaced inode itself, with its data long on stable storage
//    (it was installed by an earlier durable write) and its mode and owner.
//    Until the write renames a new file over the tree path, the link and the
//    tree name the same inode; afterwards only the generation does.
// 2. Begin then writes the manifest to a temporary name in <N>/ and starts
//    its write-back; Complete, called once the write's batch holds its files
//    (whose write-backs run meanwhile) and before it commits, waits for that
//    write-back and renames the manifest to manifest.json. All of this comes
//    before the batch renames its first file. On a
//    file system where one flush of a directory commits every earlier change
//    (a journal that writes data before metadata: the batch's own case,
//    lib::file::FlushCommitsEarlierChanges), the batch's first directory
//    flush commits the mkdir, the links and the manifest's rename together
//    with, or before, the tree's renames, which come later in the same
//    journal: no flush of its own is needed, and none is paid for.
//    Elsewhere Complete flushes the manifest's data, <N>/ and the store's
//    directory itself before returning. Either way no tree file of the write
//    is durable without a complete, durable generation.
// 3. A crash before the manifest is installed leaves <N>/ without a manifest:
//    incomplete, never listed, dropped by the next Settle. A crash after the
//    manifest but before the first tree file leaves a complete generation
//    whose write installed nothing; it is the newest (every write settles the
//    store before it makes another), and whether its first file was
//    installed can be told from the tree: a replaced file's path still names
//    the kept inode, a created file's path still names nothing. Such a
//    generation is not listed and the next Settle drops it.
// 4. Dropping a generation removes its manifest first, so that a drop cut
//    short leaves an incomplete directory, never one that looks whole.
//    Rotation (beyond Keep) renames each generation it drops out of the
//    store into <state>/dropped/ (one rename, under the lock), and
//    SweepDropped removes it from there later, off the writer's path (the
//    daemon does it once a delivery is answered; the store's next write
//    does it at the latest); nothing reads that directory, and Settle
//    empties what a crash left in it. Rotation is not
//    flushed: a crash can only bring an old generation back, which the next
//    rotation drops again.
// 5. A write that changes no byte of any file keeps no generation (TreeWrite
//    tells from its batch); SetAside links the files it replaces into
//    <state>/dropped/ instead, unflushed, so that the sweep frees them after
//    the answer as it frees a rotated generation's. Nothing reads them; a
//    crash leaves them to the next Settle.
// The cost on a delivery: one link per replaced file, one directory made and
// one small file written, all carried by the delivery's own journal commit. The kept files are never read: the manifest
// records the size and modification time each had when linked, which any
// later change to it alters, so checking a generation whole reads no file
// either.
#include "internal/pkg/file/generations.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <utility>

#include "internal/pkg/file/internal/generation_files.h"
#include "lib/pkg/text/text.h"

namespace kestrune::file {
namespace {

using errors::Error;
using Clock = std::chrono::system_clock;

// The generation number that `name` spells; nullopt for any other name.
std::optional<int64_t> numberOf(std::string_view name) {
  int64_t number = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), number);
  if (ec != std::errc() || end != name.data() + name.size() || number <= 0 || name[0] == '0') {
    return std::nullopt;
  }
  return number;
}

// The modification time of `status` in nanoseconds since the epoch.
int64_t modifiedNs(const struct stat& status) {
  return static_cast<int64_t>(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec;
}

}  // namespace

PendingGeneration::~PendingGeneration() {
  if (manifestFd_ >= 0) fs_->Close(manifestFd_);
}

GenerationStore::GenerationStore(GenerationStoreOpts opts) : opts_(std::move(opts)) {}

std::string GenerationStore::generationDir(int64_t number) const {
  return fmt::format("{}/{}", opts_.Dir, number);
}

std::string GenerationStore::TreePath(std::string_view path) const {
  return fmt::format("{}/{}", opts_.TreeDir, path);
}

namespace {

std::string lockPath(const std::string& store_dir) {
  return (std::filesystem::path(store_dir).parent_path() / "tree.lock").string();
}

}  // namespace

errors::Result<lib::file::FileLock> GenerationStore::LockTree() const {
  const auto fail = [](Error cause) {
    return std::unexpected(errors::Wrapf(std::move(cause), "unable to lock the PKI tree"));
  };
  const std::string state = std::filesystem::path(opts_.Dir).parent_path().string();
  for (const std::string& dir : {state, opts_.Dir}) {
    // Made, or its mode set, only when needed: a mode set anew is a change
    // to the file system that each write would otherwise pay for.
    struct stat status {};
    if (::lstat(dir.c_str(), &status) == 0 && S_ISDIR(status.st_mode) &&
        (status.st_mode & 07777) == GenerationDirsPerm) {
      continue;
    }
    if (auto made = lib::file::CheckOrCreateDir(dir, GenerationDirsPerm); !made) {
      return fail(made.error());
    }
  }
  auto lock = lib::file::FileLock::Acquire(lockPath(opts_.Dir));
  if (!lock) return fail(lock.error());
  return std::move(*lock);
}

errors::Result<std::optional<lib::file::FileLock>> GenerationStore::LockTreeIfKept(
    bool shared) const {
  auto lock = lib::file::FileLock::AcquireExisting(lockPath(opts_.Dir), shared);
  if (!lock) {
    // A directory on the way that is missing means there is no lock file either.
    if (lock.error().message().ends_with("not a directory")) return std::nullopt;
    return std::unexpected(errors::Wrapf(lock.error(), "unable to lock the PKI tree"));
  }
  return std::move(*lock);
}

std::vector<int64_t> GenerationStore::numbers() const {
  std::vector<int64_t> found;
  for (const std::string& name : DirectoryEntries(opts_.Dir)) {
    if (auto number = numberOf(name)) found.push_back(*number);
  }
  std::ranges::sort(found);
  return found;
}

bool GenerationStore::remove(const std::string& name) const {
  return RemoveGenerationDir(fmt::format("{}/{}", opts_.Dir, name));
}

std::string GenerationStore::droppedDir() const {
  return (std::filesystem::path(opts_.Dir).parent_path() / "dropped").string();
}

void GenerationStore::drop(int64_t number) {
  const std::string aside = fmt::format("{}/{}", droppedDir(), number);
  const auto setAside = [&] { return ::rename(generationDir(number).c_str(), aside.c_str()) == 0; };
  bool moved = setAside();
  if (!moved && errno == ENOENT && ::mkdir(droppedDir().c_str(), GenerationDirsPerm) == 0) {
    moved = setAside();
  }
  if (moved) {
    dropped_ = true;
    return;
  }
  remove(std::to_string(number));
}

void GenerationStore::SetAside(std::span<const std::string> written,
                               std::span<const std::optional<struct stat>> found) {
  const std::string dir = fmt::format("{}/aside-{}", droppedDir(), ++set_aside_);
  if (::mkdir(dir.c_str(), GenerationDirsPerm) != 0 &&
      (errno != ENOENT || ::mkdir(droppedDir().c_str(), GenerationDirsPerm) != 0 ||
       ::mkdir(dir.c_str(), GenerationDirsPerm) != 0)) {
    return;
  }
  dropped_ = true;
  Directories dirs;
  const int aside = dirs.Of(dir);
  const bool known = found.size() == written.size();
  for (size_t i = 0; i < written.size(); ++i) {
    if (known && (!found[i] || !S_ISREG(found[i]->st_mode))) continue;
    const auto [from_dir, name] = dirs.Split(written[i]);
    (void)::linkat(from_dir, name.c_str(), aside, std::to_string(i).c_str(), 0);
  }
}

void GenerationStore::sweep() const {
  const std::string dir = droppedDir();
  for (const std::string& name : DirectoryEntries(dir)) {
    RemoveGenerationDir(fmt::format("{}/{}", dir, name));
  }
}

void GenerationStore::SweepDropped() {
  if (dropped_.exchange(false)) sweep();
}

bool GenerationStore::installedAny(const Generation& generation) const {
  if (generation.Files.empty()) return true;
  const GenerationFile& first = generation.Files.front();
  struct stat tree {};
  const bool present = ::lstat(TreePath(first.Path).c_str(), &tree) == 0;
  switch (first.Change) {
    case FileChange::kCreated:
      return present;
    case FileChange::kRemoved:
      return !present;
    case FileChange::kReplaced: {
      struct stat kept {};
      const std::string kept_path =
          fmt::format("{}/{}", generationDir(generation.Number), KeptName(first.Path));
      if (!present || ::lstat(kept_path.c_str(), &kept) != 0) return true;
      return tree.st_ino != kept.st_ino || tree.st_dev != kept.st_dev;
    }
  }
  return true;
}

void GenerationStore::Settle() {
  settle();
  sweep();
}

std::vector<int64_t> GenerationStore::settle() {
  std::vector<int64_t> found;
  for (const std::string& name : DirectoryEntries(opts_.Dir)) {
    const std::optional<int64_t> number = numberOf(name);
    if (!number) continue;
    struct stat manifest {};
    const std::string path = fmt::format("{}/{}/{}", opts_.Dir, name, ManifestName);
    // A directory that could not be removed keeps its number taken.
    if (::lstat(path.c_str(), &manifest) == 0 || !remove(name)) found.push_back(*number);
  }
  std::ranges::sort(found);
  if (found.empty() || found.back() == installed_) return found;
  auto newest = lib::file::ReadRegularFile(
      fmt::format("{}/{}", generationDir(found.back()), ManifestName), MaxTreeFileSize);
  if (!newest || !*newest) return found;
  auto generation = DecodeManifest((*newest)->contents);
  if (generation && !installedAny(*generation) && remove(std::to_string(found.back()))) {
    found.pop_back();
  }
  return found;
}

errors::Result<PendingGeneration> GenerationStore::Begin(const GenerationOrigin& origin,
                                                         std::span<const std::string> written,
                                                         std::span<const std::string> removed,
                                                         std::span<const std::optional<struct stat>> found,
                                                         Clock::time_point now,
                                                         lib::file::FileSystem& fs) {
  // What an earlier write set aside and no one swept since.
  SweepDropped();
  const std::vector<int64_t> existing = settle();
  PendingGeneration pending;
  pending.fs_ = &fs;
  Generation& generation = pending.generation_;
  generation.Number = existing.empty() ? 1 : existing.back() + 1;
  generation.Time = now;
  generation.Origin = origin;
  pending.dir_ = generationDir(generation.Number);
  const auto fail = [&](Error cause) {
    remove(std::to_string(generation.Number));
    return std::unexpected(
        errors::Wrapf(std::move(cause), "unable to keep generation {}", generation.Number));
  };
  if (const int err = fs.MkdirAt(AT_FDCWD, pending.dir_.c_str(), GenerationDirsPerm); err != 0) {
    return std::unexpected(errors::Wrapf(Error::FromErrno("mkdir", pending.dir_, err),
                                         "unable to keep generation {}", generation.Number));
  }
  const std::string prefix = opts_.TreeDir + "/";
  // The tree's directories and the generation's, each looked up once: every
  // file is then reached from its directory, not by its whole path again.
  Directories dirs;
  const int kept_dir = dirs.Of(pending.dir_);
  // Keeps the file at `path` when there is one (`known`, when not null, is
  // what is there: nullopt for nothing to keep); notes it as created
  // otherwise.
  const auto keep = [&](const std::string& path, const std::optional<struct stat>* known,
                        bool removing) -> errors::Status {
    GenerationFile file{.Path = path.starts_with(prefix) ? path.substr(prefix.size()) : path};
    const auto [dir, name] = dirs.Split(path);
    struct stat status {};
    bool present = false;
    bool created = false;
    if (known != nullptr) {
      present = known->has_value();
      created = !present;
      if (present) status = **known;
    } else {
      present = ::fstatat(dir, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
      created = !present && errno == ENOENT;
    }
    if (created || (present && S_ISLNK(status.st_mode))) {
      file.Change = FileChange::kCreated;  // a link is replaced as it is, not kept
      if (!removing) generation.Files.push_back(std::move(file));
      return {};
    }
    // Anything else the write refuses with its own error (a directory, a path
    // that cannot be reached): nothing to keep of it.
    if (!present || !S_ISREG(status.st_mode)) return {};
    const std::string kept_name = KeptName(file.Path);
    const std::string kept = fmt::format("{}/{}", pending.dir_, kept_name);
    const int link_error =
        kept_dir >= 0 ? fs.LinkNamed(dir, name.c_str(), kept_dir, kept_name.c_str())
                      : fs.LinkNamed(AT_FDCWD, path.c_str(), AT_FDCWD, kept.c_str());
    if (link_error != 0) {
      // The tree's directory is a file system of its own, or the file cannot
      // be linked (immutable, say): a copy, then.
      const Error link_failure = Error::FromErrno("link", path, link_error);
      if (auto copied = CopyFile(path, kept, fs); !copied) {
        return std::unexpected(errors::Errorf("{}; {}", link_failure.message(),
                                              copied.error().message()));
      }
    }
    file.Change = removing ? FileChange::kRemoved : FileChange::kReplaced;
    file.Mode = status.st_mode & 07777;
    file.Size = status.st_size;
    file.ModifiedNs = modifiedNs(status);
    generation.Files.push_back(std::move(file));
    return {};
  };
  const bool known = found.size() == written.size();
  for (size_t i = 0; i < written.size(); ++i) {
    if (auto kept = keep(written[i], known ? &found[i] : nullptr, false); !kept) {
      return fail(kept.error());
    }
  }
  for (const std::string& path : removed) {
    if (auto kept = keep(path, nullptr, true); !kept) return fail(kept.error());
  }
  if (!flushCommitsEarlierChanges_) {
    flushCommitsEarlierChanges_ = lib::file::FlushCommitsEarlierChanges(opts_.Dir);
  }
  auto manifest = StartManifest(pending.dir_, EncodeManifest(generation), fs);
  if (!manifest) return fail(manifest.error());
  pending.manifestFd_ = *manifest;
  return pending;
}

errors::Status GenerationStore::Complete(PendingGeneration& pending) {
  const bool flush = !*flushCommitsEarlierChanges_;
  auto finished =
      FinishManifest(pending.dir_, std::exchange(pending.manifestFd_, -1), flush, *pending.fs_);
  // <N>'s entry and its files, where the write's own flush does not carry them.
  for (const std::string& dir : {pending.dir_, opts_.Dir}) {
    if (finished && flush) finished = lib::file::SyncDirectory(dir, *pending.fs_);
  }
  if (!finished) {
    remove(std::to_string(pending.Number()));
    return std::unexpected(errors::Wrapf(finished.error(), "unable to keep generation {}",
                                         pending.Number()));
  }
  return {};
}

void GenerationStore::Finish(const PendingGeneration& pending, bool written) {
  if (!written) {
    if (!installedAny(pending.generation_)) {
      remove(std::to_string(pending.Number()));
      return;
    }
    Generation failed = pending.generation_;
    failed.Origin.Result = "write_failed";
    (void)lib::file::WriteFile(pending.dir_ + "/" + std::string(ManifestName),
                               EncodeManifest(failed), 0600, *pending.fs_);
    return;
  }
  installed_ = pending.Number();
  std::vector<int64_t> found = numbers();
  const size_t keep = static_cast<size_t>(std::max<int64_t>(opts_.Keep, 1));
  for (size_t i = 0; i + keep < found.size(); ++i) drop(found[i]);
}

errors::Result<std::vector<Generation>> GenerationStore::List() const {
  std::vector<Generation> listed;
  struct stat status {};
  if (::stat(opts_.Dir.c_str(), &status) != 0) {
    if (errno == ENOENT) return listed;
    return std::unexpected(Error::FromErrno("read", opts_.Dir, errno));
  }
  std::vector<int64_t> found = numbers();
  for (auto number = found.rbegin(); number != found.rend(); ++number) {
    auto manifest = lib::file::ReadRegularFile(
        fmt::format("{}/{}", generationDir(*number), ManifestName), MaxTreeFileSize);
    if (manifest && !*manifest) continue;  // incomplete: a write stopped before it
    auto generation = manifest ? DecodeManifest((*manifest)->contents)
                               : errors::Result<Generation>(std::unexpected(manifest.error()));
    if (!generation) {
      listed.push_back({.Number = *number, .Damaged = generation.error().message()});
      continue;
    }
    generation->Number = *number;
    if (listed.empty() && !installedAny(*generation)) continue;
    listed.push_back(std::move(*generation));
  }
  return listed;
}

std::optional<int64_t> GenerationStore::Newest() const {
  auto listed = List();
  if (!listed || listed->empty()) return std::nullopt;
  return listed->front().Number;
}

errors::Result<Generation> GenerationStore::Load(int64_t number) const {
  const std::string dir = generationDir(number);
  const auto damaged = [&](std::string_view reason) {
    return std::unexpected(errors::Errorf("generation {} is damaged: {}", number, reason));
  };
  struct stat status {};
  if (::lstat(dir.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
    return std::unexpected(errors::Errorf("generation {} does not exist", number));
  }
  auto manifest =
      lib::file::ReadRegularFile(fmt::format("{}/{}", dir, ManifestName), MaxTreeFileSize);
  if (!manifest) return damaged(manifest.error().message());
  if (!*manifest) return damaged("no manifest");
  auto generation = DecodeManifest((*manifest)->contents);
  if (!generation) return damaged(generation.error().message());
  if (generation->Number != number) {
    return damaged(fmt::format("its manifest names generation {}", generation->Number));
  }
  for (const GenerationFile& file : generation->Files) {
    if (file.Change == FileChange::kCreated) continue;
    struct stat kept {};
    const std::string kept_path = fmt::format("{}/{}", dir, KeptName(file.Path));
    if (::lstat(kept_path.c_str(), &kept) != 0) {
      if (errno == ENOENT) return damaged(fmt::format("{}: missing", file.Path));
      return damaged(Error::FromErrno("stat", kept_path, errno).message());
    }
    if (!S_ISREG(kept.st_mode) || kept.st_size != file.Size ||
        modifiedNs(kept) != file.ModifiedNs) {
      return damaged(fmt::format("{}: changed since it was kept", file.Path));
    }
    if ((kept.st_mode & 07777) != file.Mode) {
      return damaged(fmt::format("{}: mode {:04o}, the manifest says {:04o}", file.Path,
                                 kept.st_mode & 07777, file.Mode));
    }
  }
  return std::move(*generation);
}

errors::Result<std::string> GenerationStore::ReadKept(int64_t number,
                                                      std::string_view path) const {
  const std::string kept = fmt::format("{}/{}", generationDir(number), KeptName(path));
  auto file = lib::file::ReadRegularFile(kept, MaxTreeFileSize);
  if (!file) return std::unexpected(file.error());
  if (!*file) return std::unexpected(Error::FromErrno("open", kept, ENOENT));
  return std::move((*file)->contents);
}

}  // namespace kestrune::file
