/*
 * Judges a state of a directory tree left by a crash against one recorded write of it.
 * ExpectationOf boils the images before and after the write, and its calls, down to contents,
 * widest modes, rename order and pairs. TreeProblems then has Versions sort the files of the state
 * into old, new or neither, and the checks of order and of pairs work on that sorting alone.
 * Problems gather in one list as text, so one broken rule does not hide the next.
 */
#include "reliability/crash/check.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

namespace kestrune::reliability::crash {
namespace {

bool IsTemporary(const std::string& path) { return path.find(".tmp-") != std::string::npos; }

// Which version each file of `tree` is: true for the write's, false for the
// one before; absent where both are the same. Files that are neither are
// added to `problems`.
std::map<std::string, bool> Versions(const TreeExpectation& expected,
                                     const std::map<std::string, std::string>& tree,
                                     std::vector<std::string>& problems) {
  std::map<std::string, bool> versions;
  std::set<std::string> paths;
  // The union takes in files that only the state has; they match neither version and so become
  // problems.
  for (const auto* files : {&expected.before, &expected.after, &tree}) {
    for (const auto& [path, contents] : *files) paths.insert(path);
  }
  for (const std::string& path : paths) {
    const auto found = tree.find(path);
    const auto old = expected.before.find(path);
    const auto now = expected.after.find(path);
    const bool had = old != expected.before.end();
    const bool has = now != expected.after.end();
    // Absence is a version too: a file the write removes is new once gone, and one it creates is
    // old until it appears.
    if (found == tree.end()) {
      if (had && has) problems.push_back(path + " is missing");
      else if (had || has) versions[path] = !has;
      continue;
    }
    // Contents equal to both versions tell nothing, so such a file gets no entry and the later
    // checks pass over it.
    const bool is_old = had && found->second == old->second;
    const bool is_new = has && found->second == now->second;
    if (!is_old && !is_new) {
      problems.push_back(fmt::format("{} is neither the old file nor the new one ({} bytes)", path,
                                     found->second.size()));
    } else if (is_old != is_new) {
      versions[path] = is_new;
    }
  }
  return versions;
}

}  // namespace

std::map<std::string, std::string> TreeFilesOf(const Image& image, const std::string& dir) {
  std::map<std::string, std::string> files = FilesUnder(image, dir);
  std::erase_if(files, [](const auto& file) { return IsTemporary(file.first); });
  return files;
}

TreeExpectation ExpectationOf(const std::string& dir, const Image& before, const Image& after,
                              const std::vector<Op>& ops,
                              std::vector<std::pair<std::string, std::string>> together) {
  TreeExpectation expected{.dir = dir,
                           .before = TreeFilesOf(before, dir),
                           .after = TreeFilesOf(after, dir),
                           .modes = {},
                           .order = {},
                           .together = {}};
  for (const Image* image : {&before, &after}) {
    for (const auto& [path, id] : image->names) {
      // The bits of both modes are joined: 0600 before and 0640 after allow 0640.
      if (path.starts_with(dir + "/")) expected.modes[path] |= image->inodes.at(id).mode;
    }
  }
  // A path renamed twice keeps its first place.
  for (const Op& op : ops) {
    if (op.kind == OpKind::kRename && op.path.starts_with(dir + "/") &&
        std::ranges::find(expected.order, op.path) == expected.order.end()) {
      expected.order.push_back(op.path);
    }
  }
  for (auto& [a, b] : together) expected.together.emplace_back(dir + "/" + a, dir + "/" + b);
  return expected;
}

std::vector<std::string> TreeProblems(const TreeExpectation& expected, const Image& state,
                                      bool after_run) {
  std::vector<std::string> problems;
  const auto tree = TreeFilesOf(state, expected.dir);
  const auto versions = Versions(expected, tree, problems);
  for (const auto& [path, id] : state.names) {
    const auto widest = expected.modes.find(path);
    // Only added bits count: 0644 where 0600 is the widest leaves 0044, a problem, while 0400
    // leaves 0.
    if (widest != expected.modes.end() && (state.inodes.at(id).mode & ~widest->second) != 0) {
      problems.push_back(fmt::format("{} has mode {:o}", path, state.inodes.at(id).mode));
    }
  }
  // With three files in order, new, new, old passes; new, old, new reports the third.
  bool old_seen = false;
  for (const std::string& path : expected.order) {
    const auto version = versions.find(path);
    if (version == versions.end()) continue;
    if (!version->second) old_seen = true;
    else if (old_seen) problems.push_back(path + " is new after an old file: not a prefix");
  }
  for (const auto& [a, b] : expected.together) {
    const auto va = versions.find(a);
    const auto vb = versions.find(b);
    if (va != versions.end() && vb != versions.end() && va->second != vb->second) {
      problems.push_back(fmt::format("{} and {} are split", a, b));
    }
  }
  // A crash during the write may leave old files, but once it has returned nothing short of the
  // whole after tree will do.
  if (after_run && tree != expected.after) {
    problems.push_back("the write had returned, yet not everything it wrote is there");
  }
  return problems;
}

}  // namespace kestrune::reliability::crash
