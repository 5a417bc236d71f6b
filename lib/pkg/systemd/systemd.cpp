#include "lib/pkg/systemd/systemd.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <utility>

#include "lib/pkg/text/text.h"

extern char** environ;

namespace kestrune::lib::systemd {
namespace {

constexpr std::string_view kSystemctl = "systemctl";

// An error of running `program`: "exec: \"<program>\": <reason>".
errors::Error ExecError(std::string_view program, std::string_view reason) {
  return errors::Errorf("exec: {}: {}", errors::Quote(program), reason);
}

// True when `path` names something other than a directory that the process
// may execute.
bool IsExecutable(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  if (faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0) return true;
  // Without a usable access check, fall back to the permission bits.
  return (errno == ENOSYS || errno == EPERM) && (st.st_mode & 0111) != 0;
}

// The path of `program` in the first directory of PATH that holds an
// executable of that name. An empty PATH element stands for the working
// directory; a program found through a relative element is refused, so that
// the working directory never decides what runs.
errors::Result<std::string> LookPath(std::string_view program) {
  const char* env = std::getenv("PATH");
  std::string_view dirs = env != nullptr ? env : "";
  while (!dirs.empty()) {
    const size_t end = std::min(dirs.find(':'), dirs.size());
    std::string_view dir = dirs.substr(0, end);
    dirs.remove_prefix(end == dirs.size() ? end : end + 1);
    if (dir.empty()) dir = ".";
    const std::filesystem::path candidate =
        (std::filesystem::path(dir) / program).lexically_normal();
    if (!IsExecutable(candidate.string())) continue;
    if (candidate.is_relative()) {
      return std::unexpected(
          ExecError(program, "cannot run executable found relative to current directory"));
    }
    return candidate.string();
  }
  return std::unexpected(ExecError(program, "executable file not found in $PATH"));
}

// Owns the attributes of one spawn: standard streams on the null device, no
// other descriptor inherited, default signal dispositions and an empty signal
// mask, so that systemctl inherits no ignored or blocked signal from the
// process that runs it. (The daemon itself blocks nothing: it catches its
// termination signals with handlers that write to a self-pipe, and exec
// resets caught signals to their defaults anyway.)
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    posix_spawnattr_destroy(&attr_);
    posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Returns 0 or the error number of the first step that failed.
  int Prepare() {
    sigset_t empty;
    sigset_t all;
    sigemptyset(&empty);
    sigfillset(&all);
    int err = posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1);
    if (err == 0)
      err = posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (err == 0)
      err = posix_spawn_file_actions_addopen(&actions_, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    if (err == 0)
      err = posix_spawn_file_actions_addopen(&actions_, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    if (err == 0) err = posix_spawnattr_setsigmask(&attr_, &empty);
    if (err == 0) err = posix_spawnattr_setsigdefault(&attr_, &all);
    if (err == 0)
      err = posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    return err;
  }

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

// Runs `path` with `argv` and waits for it; success only on exit status 0.
errors::Status Run(const std::string& path, std::array<std::string, 2> args) {
  SpawnSetup setup;
  if (const int err = setup.Prepare(); err != 0) {
    return std::unexpected(errors::Error::FromErrno("fork/exec", path, err));
  }
  std::array<char*, 4> argv = {const_cast<char*>(kSystemctl.data()), args[0].data(), args[1].data(),
                               nullptr};
  pid_t pid = 0;
  if (const int err =
          posix_spawn(&pid, path.c_str(), setup.actions(), setup.attr(), argv.data(), environ);
      err != 0) {
    return std::unexpected(errors::Error::FromErrno("fork/exec", path, err));
  }

  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR)
      return std::unexpected(errors::Errorf("wait: {}", errors::ErrnoText(errno)));
  }
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return std::unexpected(errors::Errorf("exit status {}", WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status))
    return std::unexpected(errors::Errorf("signal: {}", text::SignalName(WTERMSIG(status))));
  return std::unexpected(errors::Errorf("unexpected wait status {}", status));
}

}  // namespace

errors::Status RestartService(const std::string& name) {
  auto path = LookPath(kSystemctl);
  if (!path)
    return std::unexpected(errors::Wrapf(std::move(path.error()), "failed to restart {}", name));
  if (auto run = Run(*path, {"restart", name}); !run) {
    return std::unexpected(errors::Wrapf(std::move(run.error()), "failed to restart {}", name));
  }
  return {};
}

}  // namespace kestrune::lib::systemd
