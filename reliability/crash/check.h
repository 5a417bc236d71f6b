// What a crash state of a write of the tree must show: each file whole, old
// or new, with no wider mode than either had; the new files a prefix of the
// order the write installs them in; the files installed together together;
// and, once the write has returned, every file it wrote.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "reliability/crash/image.h"
#include "reliability/crash/trace.h"

namespace kestrune::reliability::crash {

// What one recorded write of the files under `dir` must leave.
struct TreeExpectation {
  std::string dir;
  std::map<std::string, std::string> before;  // regular files under dir, temporaries aside
  std::map<std::string, std::string> after;
  std::map<std::string, mode_t> modes;  // the widest each file had, before or after
  std::vector<std::string> order;       // files in the order the write renamed them into place
  std::vector<std::pair<std::string, std::string>> together;  // installed as one
};

// The expectation of the write `ops` of the files under `dir`, which took
// the tree from `before` to `after`; `together` names files (relative to
// `dir`) installed as one.
TreeExpectation ExpectationOf(const std::string& dir, const Image& before, const Image& after,
                              const std::vector<Op>& ops,
                              std::vector<std::pair<std::string, std::string>> together);

// Every way the tree `state` breaks `expected`, in words; none when it
// holds. `after_run`: the write had returned when the crash came.
std::vector<std::string> TreeProblems(const TreeExpectation& expected, const Image& state,
                                      bool after_run);

// The regular files under `dir` in `image`, temporary files
// (".<name>.tmp-XXXXXX") aside.
std::map<std::string, std::string> TreeFilesOf(const Image& image, const std::string& dir);

}  // namespace kestrune::reliability::crash
