// Test support: a private /etc/kubernetes.
//
// Code under test writes the fixed tree under /etc/kubernetes. Tests never
// touch the machine's real tree: the process moves into a private mount
// namespace in which /etc is overlaid by a scratch layer, so every change under
// /etc/kubernetes lands in memory and disappears with the process.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::testing {

// Moves the process into a private mount namespace with a scratch /etc overlay
// and an empty /etc/kubernetes. Must run before any thread starts (it is
// called from the test main). Ends the process with a message on failure.
void EnterPrivateKubernetesTree();

// Removes /etc/kubernetes with everything below it (any mount on it is
// detached first) and creates it again empty, mode 0755.
void ResetKubernetesTree();

// Mounts a fresh tmpfs of `size_bytes` onto /etc/kubernetes, for tests that
// need a full file system. Undone by ResetKubernetesTree.
void MountSmallKubernetesTree(size_t size_bytes);

// Remounts the tmpfs of MountSmallKubernetesTree read-only or read-write.
void SetKubernetesTreeReadOnly(bool read_only);

// A regular file under /etc/kubernetes: its path, bytes and permission bits.
struct TreeFile {
  std::string path;
  std::string contents;
  mode_t mode;
};

// Every regular file under /etc/kubernetes, in path order, but those of the
// daemon's own state in /etc/kubernetes/.kestrune (the generations).
std::vector<TreeFile> KubernetesTreeFiles();

// Every regular file under /etc/kubernetes with its contents, by path, as
// KubernetesTreeFiles lists them.
std::map<std::string, std::string> SnapshotKubernetesTree();

// Creates the directory `name` under ScratchDir() afresh, empty, and returns
// its path.
std::string FreshScratchDir(std::string_view name);

// A scratch directory for files that tests keep outside the tree; it lives in
// the private scratch layer and goes with the process.
const std::string& ScratchDir();

}  // namespace kestrune::testing
