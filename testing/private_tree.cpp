/*
 * Gives the process its own view of /etc through a mount namespace and an overlay, then empties,
 * limits, locks and lists /etc/kubernetes inside it. EnterPrivateKubernetesTree has to come first:
 * the other functions work on the fixed path and would otherwise reach the real one, and it sets
 * the path that FreshScratchDir builds on. Failed mounts and setup calls go through Die, which
 * exits with status 2.
 */
#include "testing/private_tree.h"

#include <fmt/format.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "testing/files.h"

namespace kestrune::testing {
namespace {

constexpr const char* kTree = "/etc/kubernetes";

std::string& Scratch() {
  static std::string dir;
  return dir;
}

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "private /etc/kubernetes: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(2);
}

void Mount(const char* source, const char* target, const char* type, unsigned long flags,
           const std::string& data) {
  if (mount(source, target, type, flags, data.empty() ? nullptr : data.c_str()) != 0) {
    Die(fmt::format("mount {} on {}", type ? type : source, target));
  }
}

void DetachTreeMounts() {
  // Mounts can be stacked on the tree and each call removes the top one, so the failure that ends
  // the loop is expected.
  while (umount2(kTree, MNT_DETACH) == 0) {
  }
}

}  // namespace

void EnterPrivateKubernetesTree() {
  if (unshare(CLONE_NEWNS) != 0) Die("unshare");
  // Without this, the mounts made below could propagate back to the machine's own namespace.
  Mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, "");
  // The scratch layer is a tmpfs mounted on a fresh directory of the machine's
  // /tmp. Once the overlay holds it, the mount point is detached and removed,
  // so nothing is left on the machine whatever way the process ends.
  char dir[] = "/tmp/kestrune-test-XXXXXX";
  if (mkdtemp(dir) == nullptr) Die("mkdtemp");
  Mount("tmpfs", dir, "tmpfs", 0, "mode=0755");
  const std::string layer = dir;
  std::filesystem::create_directories(layer + "/etc-upper");
  std::filesystem::create_directories(layer + "/etc-work");
  Mount("overlay", "/etc", "overlay", 0,
        fmt::format("lowerdir=/etc,upperdir={0}/etc-upper,workdir={0}/etc-work", layer));
  // The lazy detach works although the overlay still uses the tmpfs. rmdir has to follow it,
  // because a directory in use as a mount point cannot be removed.
  if (umount2(dir, MNT_DETACH) != 0 || rmdir(dir) != 0) Die("remove scratch mount point");
  Scratch() = "/etc/kestrune-test-scratch";
  std::filesystem::create_directories(Scratch());
  ResetKubernetesTree();
}

void ResetKubernetesTree() {
  DetachTreeMounts();
  std::error_code ignored;
  std::filesystem::remove_all(kTree, ignored);
  // A failed removal shows up here, since mkdir refuses an existing directory. chmod is needed
  // because the umask can take bits away from the mode given to mkdir.
  if (mkdir(kTree, 0755) != 0 || chmod(kTree, 0755) != 0) Die("mkdir /etc/kubernetes");
}

void MountSmallKubernetesTree(size_t size_bytes) {
  Mount("tmpfs", kTree, "tmpfs", 0, fmt::format("size={},mode=0755", size_bytes));
}

void SetKubernetesTreeReadOnly(bool read_only) {
  unsigned long flags = MS_REMOUNT;
  if (read_only) flags |= MS_RDONLY;
  Mount(nullptr, kTree, nullptr, flags, "");
}

std::vector<TreeFile> KubernetesTreeFiles() {
  std::vector<TreeFile> files;
  std::error_code error;
  for (std::filesystem::recursive_directory_iterator it(kTree, error), end; !error && it != end;
       it.increment(error)) {
    // Only a .kestrune directly in the tree is left out; one deeper down is listed.
    if (it->path().filename() == ".kestrune" && it.depth() == 0) {
      it.disable_recursion_pending();  // the daemon's own state, not the tree
      continue;
    }
    struct stat st {};
    if (!it->is_regular_file() || ::stat(it->path().c_str(), &st) != 0) continue;
    files.push_back({it->path(), ReadFile(it->path()).value_or(""), st.st_mode & 07777});
  }
  std::ranges::sort(files, {}, &TreeFile::path);
  return files;
}

std::map<std::string, std::string> SnapshotKubernetesTree() {
  std::map<std::string, std::string> files;
  for (TreeFile& file : KubernetesTreeFiles()) files[file.path] = std::move(file.contents);
  return files;
}

std::string FreshScratchDir(std::string_view name) {
  const std::string dir = ScratchDir() + "/" + std::string(name);
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

const std::string& ScratchDir() { return Scratch(); }

}  // namespace kestrune::testing
