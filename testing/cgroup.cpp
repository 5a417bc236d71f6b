#include "testing/cgroup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "testing/files.h"

namespace kestrune::testing {
namespace {

using namespace std::chrono_literals;

// Writes `text` to the control file `path`; fails with "write <path>: ...".
errors::Status writeControl(const std::string& path, const std::string& text) {
  std::ofstream file(path);
  file << text << std::flush;
  if (!file) return std::unexpected(errors::Error::FromErrno("write", path, errno));
  return {};
}

// The mount points of cgroup hierarchies that offer the pids controller:
// cgroup v2 ones first, then the v1 pids hierarchy.
std::vector<std::string> pidsHierarchies() {
  std::vector<std::string> v2;
  std::vector<std::string> v1;
  std::istringstream mounts(ReadFile("/proc/self/mountinfo").value_or(""));
  for (std::string line; std::getline(mounts, line);) {
    // "<id> <parent> <dev> <root> <mount point> <options> ... - <type> <source> <super options>"
    std::istringstream fields(line);
    std::string skip;
    std::string mount_point;
    fields >> skip >> skip >> skip >> skip >> mount_point;
    const size_t dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::istringstream tail(line.substr(dash + 3));
    std::string type;
    std::string source;
    std::string options;
    tail >> type >> source >> options;
    if (type == "cgroup2") {
      const std::string controllers = ReadFile(mount_point + "/cgroup.controllers").value_or("");
      if (controllers.find("pids") != std::string::npos) v2.push_back(mount_point);
    } else if (type == "cgroup" && ("," + options + ",").find(",pids,") != std::string::npos) {
      v1.push_back(mount_point);
    }
  }
  v2.insert(v2.end(), v1.begin(), v1.end());
  return v2;
}

// A new child of the hierarchy at `root` limited to `max_tasks`.
errors::Result<std::string> makeChild(const std::string& root, long max_tasks) {
  // Under cgroup v2 the parent hands the controller down to its children.
  if (::access((root + "/cgroup.subtree_control").c_str(), F_OK) == 0 &&
      ReadFile(root + "/cgroup.subtree_control").value_or("").find("pids") == std::string::npos) {
    if (auto enabled = writeControl(root + "/cgroup.subtree_control", "+pids"); !enabled) {
      return std::unexpected(enabled.error());
    }
  }
  const std::string path =
      root + "/kestrune-test-" + std::to_string(::getpid()) + "-" +
      std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  if (::mkdir(path.c_str(), 0755) != 0) {
    return std::unexpected(errors::Error::FromErrno("mkdir", path, errno));
  }
  if (auto limited = writeControl(path + "/pids.max", std::to_string(max_tasks)); !limited) {
    ::rmdir(path.c_str());
    return std::unexpected(limited.error());
  }
  return path;
}

// The number after `key` in the control file `path`, or the file's whole
// number when `key` is empty; -1 when unknown.
long controlNumber(const std::string& path, const std::string& key = {}) {
  std::istringstream text(ReadFile(path).value_or(""));
  for (std::string word; text >> word;) {
    if (key.empty()) return std::strtol(word.c_str(), nullptr, 10);
    if (word == key && text >> word) return std::strtol(word.c_str(), nullptr, 10);
  }
  return -1;
}

}  // namespace

errors::Result<std::unique_ptr<PidsCgroup>> PidsCgroup::Create(long max_tasks) {
  const std::vector<std::string> roots = pidsHierarchies();
  std::optional<errors::Error> last;
  for (const std::string& root : roots) {
    auto path = makeChild(root, max_tasks);
    if (path) return std::unique_ptr<PidsCgroup>(new PidsCgroup(*path));
    last = path.error();
  }
  if (!last) last = errors::Error("none mounted");
  return std::unexpected(errors::Wrapf(*last, "no writable pids cgroup hierarchy"));
}

PidsCgroup::~PidsCgroup() {
  // A killed process's threads leave the cgroup a moment after it is reaped.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (::rmdir(path_.c_str()) != 0 && errno == EBUSY &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
}

errors::Status PidsCgroup::Add(pid_t pid) const {
  return writeControl(path_ + "/cgroup.procs", std::to_string(pid));
}

long PidsCgroup::Current() const { return controlNumber(path_ + "/pids.current"); }

long PidsCgroup::Refusals() const { return controlNumber(path_ + "/pids.events", "max"); }

bool PidsCgroupsAvailable() { return PidsCgroup::Create(64).has_value(); }

}  // namespace kestrune::testing
