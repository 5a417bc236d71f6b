#include "testing/private_tree.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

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
  while (umount2(kTree, MNT_DETACH) == 0) {
  }
}

}  // namespace

void EnterPrivateKubernetesTree() {
  if (unshare(CLONE_NEWNS) != 0) Die("unshare");
  Mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, "");
  // A private /tmp holds the scratch layer, so nothing is left on the machine.
  Mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777");
  char dir[] = "/tmp/kestrune-test-XXXXXX";
  if (mkdtemp(dir) == nullptr) Die("mkdtemp");
  Scratch() = dir;
  const std::string upper = Scratch() + "/etc-upper";
  const std::string work = Scratch() + "/etc-work";
  std::filesystem::create_directories(upper);
  std::filesystem::create_directories(work);
  std::filesystem::create_directories(Scratch() + "/files");
  Mount("overlay", "/etc", "overlay", 0,
        fmt::format("lowerdir=/etc,upperdir={},workdir={}", upper, work));
  Scratch() += "/files";
  ResetKubernetesTree();
}

void ResetKubernetesTree() {
  DetachTreeMounts();
  std::error_code ignored;
  std::filesystem::remove_all(kTree, ignored);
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

const std::string& ScratchDir() { return Scratch(); }

}  // namespace kestrune::testing
