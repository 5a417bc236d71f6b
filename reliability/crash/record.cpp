/*
 * Runs commands under strace, or attaches it to a live process, and turns the trace into
 * operations that can be replayed on an Image. Record reads the tree, runs a callback that must
 * leave its trace at the given path, and reads the tree again. TraceCommand and TraceProcess can
 * write such a trace. The parsed operations are then replayed on the first image, and the
 * recording is returned only if that gives the same files as the disk.
 */
#include "reliability/crash/record.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace kestrune::reliability::crash {
namespace {

using errors::Error;
namespace fs = std::filesystem;

constexpr char kStrace[] = "/usr/bin/strace";

std::vector<std::string> StraceArgs(const std::string& trace) {
  // The replay needs the full bytes of each write, hence the string limit of 16 MiB; a longer
  // string would be cut in the trace. -f follows children and new threads.
  return {kStrace, "-f", "-qq", "-y", "-xx", "-s", "16777216", "-o", trace,
          "-e", "trace=" + std::string(TracedCalls())};
}

errors::Result<pid_t> Spawn(const std::vector<std::string>& argv) {
  std::vector<char*> words;
  // The pointers borrow from argv, which outlives the spawn call. posix_spawn does no PATH search,
  // so the first word must be a path.
  for (const std::string& word : argv) words.push_back(const_cast<char*>(word.c_str()));
  words.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int err = posix_spawn(&pid, words[0], &actions, nullptr, words.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number rather than setting errno.
  if (err != 0) return std::unexpected(Error::FromErrno("start", argv[0], err));
  return pid;
}

int WaitFor(pid_t pid) {
  int status = 0;
  // A signal handled by this process can interrupt the wait, which is then started again. The raw
  // status is returned, for WIFEXITED and the like to decode.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// Whether every thread of `pid` is traced.
bool AllThreadsTraced(pid_t pid) {
  std::error_code error;
  for (const auto& task : fs::directory_iterator(fmt::format("/proc/{}/task", pid), error)) {
    std::ifstream status(task.path() / "status");
    bool traced = false;
    for (std::string line; std::getline(status, line);) {
      // The prefix is 10 characters long and stoi skips the tab after it; a tracer of 0 means
      // none. A thread that ended before its status was opened counts as untraced, so the caller
      // polls again.
      if (line.starts_with("TracerPid:")) traced = std::stoi(line.substr(10)) != 0;
    }
    if (!traced) return false;
  }
  return !error;
}

// The paths whose files differ between `a` and `b`, in words.
std::string Differences(const Image& a, const Image& b, const std::string& root) {
  // Compares regular files by path and bytes only; modes, times and directories do not count. An
  // empty result means no difference.
  const auto left = FilesUnder(a, root);
  const auto right = FilesUnder(b, root);
  std::string text;
  for (const auto* files : {&left, &right}) {
    for (const auto& [path, contents] : *files) {
      const auto x = left.find(path);
      const auto y = right.find(path);
      if (x == left.end() || y == right.end() || x->second != y->second) {
        text += fmt::format(" {} ({} replayed, {} on disk);", path,
                            x == left.end() ? "not" : std::to_string(x->second.size()),
                            y == right.end() ? "not" : std::to_string(y->second.size()));
      }
    }
  }
  return text;
}

}  // namespace

errors::Result<int> TraceCommand(const std::vector<std::string>& command, const std::string& trace) {
  std::vector<std::string> argv = StraceArgs(trace);
  // Ends strace's own options, so flags of the command are not taken for strace's. strace exits as
  // the traced command did, so the status returned speaks for the command.
  argv.push_back("--");
  argv.insert(argv.end(), command.begin(), command.end());
  auto pid = Spawn(argv);
  if (!pid) return std::unexpected(pid.error());
  return WaitFor(*pid);
}

errors::Result<int> RunCommand(const std::vector<std::string>& command) {
  auto pid = Spawn(command);
  if (!pid) return std::unexpected(pid.error());
  return WaitFor(*pid);
}

errors::Status TraceProcess(pid_t pid, const std::string& trace, const std::function<void()>& run) {
  std::vector<std::string> argv = StraceArgs(trace);
  argv.insert(argv.end(), {"-p", std::to_string(pid)});
  auto strace = Spawn(argv);
  if (!strace) return std::unexpected(strace.error());
  const auto due = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // strace attaches some time after it is spawned, and calls made before that would be absent from
  // the trace. So run waits until each thread has a tracer, for at most 10 seconds.
  while (!AllThreadsTraced(pid) && std::chrono::steady_clock::now() < due) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The loop also ends at the deadline, so the state is checked once more before run is called.
  const bool traced = AllThreadsTraced(pid);
  if (traced) run();
  ::kill(*strace, SIGINT);
  // On SIGINT strace detaches and leaves the process running. Waiting for its exit means the trace
  // is fully written before the caller reads it.
  WaitFor(*strace);
  if (!traced) return std::unexpected(Error(fmt::format("strace did not attach to {}", pid)));
  return {};
}

errors::Result<Recording> Record(const std::string& root, const std::string& trace,
                                 const std::function<errors::Status()>& traced) {
  Recording recording;
  auto before = ReadImage(root);
  if (!before) return std::unexpected(before.error());
  recording.before = std::move(*before);
  if (auto ran = traced(); !ran) return std::unexpected(ran.error());
  auto after = ReadImage(root);
  if (!after) return std::unexpected(after.error());
  recording.after = std::move(*after);
  std::ifstream in(trace);
  std::stringstream text;
  text << in.rdbuf();
  // The image from before the run lets the parser bind paths to inodes that already existed.
  auto ops = ReadTrace(text.str(), root, recording.before);
  if (!ops) return std::unexpected(ops.error());
  recording.ops = std::move(*ops);
  // Replays on a copy, since recording.before is the starting point the caller needs. A call
  // missed by the trace or parsed wrongly shows up here as a file that differs.
  Image replayed = recording.before;
  for (const Op& op : recording.ops) Apply(op, replayed);
  if (const std::string differ = Differences(replayed, recording.after, root); !differ.empty()) {
    return std::unexpected(
        Error(fmt::format("the recorded calls do not give what the run left:{}", differ)));
  }
  return recording;
}

}  // namespace kestrune::reliability::crash
