/*
 * Runs the daemon's binary as a child process and watches it through its output files, its TCP
 * port, a notify socket and /proc. The constructor prepares the directory, configuration, socket
 * and cgroup once; Spawn then starts a run, and Restart calls it again on the same setup.
 * `status_` ties the methods together: it is empty until Wait reaps the process, and Signal sends
 * nothing once it is set. UsageSampler reads a Daemon's /proc figures from a second thread until
 * it is stopped.
 */
#include "testing/daemon.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "testing/clients.h"
#include "testing/files.h"
#include "testing/port.h"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace kestrune::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Prints the text for the current errno, so errno must still hold the failure's code here.
[[noreturn]] void die(const std::string& what) {
  std::perror(what.c_str());
  std::abort();
}

[[noreturn]] void dieWith(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::abort();
}

// A file that cannot be read counts as empty, so the log may be asked for before the daemon has
// created it.
std::string textOf(const std::string& path) { return ReadFile(path).value_or(""); }

// `extra` follows the server section on a line of its own, so it has to start with a top-level
// key.
std::string configText(const DaemonOpts& opts, int port) {
  std::ostringstream text;
  text << "log:\n  file: \"" << opts.log_file << "\"\n  debug: " << (opts.debug ? "true" : "false")
       << "\nserver:\n  protocol: tcp\n  ip: \"" << opts.ip << "\"\n  port: " << port << "\n"
       << opts.extra;
  return text.str();
}

// A datagram socket bound at `path`, as the service manager listens for
// sd_notify.
int bindNotifySocket(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // copy() adds no terminator; the zeroed struct and the byte held back supply it.
  path.copy(sa.sun_path, sizeof sa.sun_path - 1);
  ::unlink(path.c_str());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) die("bind " + path);
  return fd;
}

// The program and its arguments that start the daemon as `opts` say.
// prlimit(1) and setpriv(1) set the limit on open files and the user on
// themselves and run what follows in their place.
std::vector<std::string> commandLine(const DaemonOpts& opts) {
  // Each tool runs the words after it, so the order matters: the limit is set before setpriv gives
  // up the privileges that raising it may need. With open_files 1024 and user 1000 the line is
  // prlimit --nofile=1024: setpriv --reuid=1000 --regid=1000 --clear-groups, then the binary.
  std::vector<std::string> words;
  if (opts.open_files > 0) {
    // An empty hard part, as in "1024:", makes prlimit change the soft limit alone.
    const std::string hard = opts.open_files_hard > 0 ? std::to_string(opts.open_files_hard) : "";
    words = {"/usr/bin/prlimit", "--nofile=" + std::to_string(opts.open_files) + ":" + hard};
  }
  if (opts.user) {
    const std::string id = std::to_string(*opts.user);
    words.insert(words.end(),
                 {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"});
  }
  words.push_back(opts.binary.empty() ? std::string(KESTRUNE_BINARY) : opts.binary);
  if (opts.args) {
    words.insert(words.end(), opts.args->begin(), opts.args->end());
  } else {
    words.insert(words.end(), {"--config", opts.dir + "/kestrune.yaml"});
  }
  return words;
}

// This process's environment with NOTIFY_SOCKET set to `notify_path` when
// it is not empty.
std::vector<std::string> environment(const std::string& notify_path) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    // An inherited NOTIFY_SOCKET is dropped, or the daemon would report to the service manager of
    // the test program itself.
    if (!std::string_view(*entry).starts_with("NOTIFY_SOCKET=")) env.emplace_back(*entry);
  }
  if (!notify_path.empty()) env.push_back("NOTIFY_SOCKET=" + notify_path);
  return env;
}

// The number on the line of /proc/<pid>/status that starts with `key` (in
// KiB for memory); -1 when unknown.
long statusNumber(pid_t pid, std::string_view key) {
  std::istringstream status(textOf("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    // strtol skips the blanks after the key and stops at the unit: "VmRSS:    5120 kB" gives 5120.
    // A process that has ended but is not yet reaped has no Vm lines, which gives -1.
    if (line.starts_with(key)) return std::strtol(line.c_str() + key.size(), nullptr, 10);
  }
  return -1;
}

}  // namespace

Daemon::Daemon(DaemonOpts opts) : opts_(std::move(opts)) {
  // Must come before configText, which writes this path into the configuration.
  if (opts_.log_file.empty()) opts_.log_file = opts_.dir + "/kestrune.log";
  fs::create_directories(opts_.dir);
  if (!opts_.args) {
    std::string config = opts_.config;
    if (config.empty()) {
      // Chosen once, so that each restart listens on the same port. With `args` or `config` set,
      // port_ stays 0 and address_ empty.
      port_ = opts_.port != 0 ? opts_.port : FreePort();
      address_ = opts_.ip + ":" + std::to_string(port_);
      config = configText(opts_, port_);
    }
    // The temporary stream closes at the end of the statement, so the file is complete before
    // Spawn.
    std::ofstream(opts_.dir + "/kestrune.yaml") << config;
  }
  // Bound before Spawn, so that even the first notification finds a listener.
  if (opts_.notify) notify_fd_ = bindNotifySocket(opts_.dir + "/notify");
  if (opts_.pids_max > 0) {
    auto cgroup = PidsCgroup::Create(opts_.pids_max);
    if (!cgroup) dieWith(cgroup.error().message());
    cgroup_ = std::move(*cgroup);
  }
  Spawn();
}

Daemon::~Daemon() {
  // The process has to be gone before cgroup_ is destroyed after this body, since a cgroup that
  // still holds tasks cannot be removed.
  if (!status_) Kill();
  if (notify_fd_ >= 0) ::close(notify_fd_);
}

void Daemon::Spawn() {
  // Without this, WaitForLog could match a line of the previous run.
  std::remove(opts_.log_file.c_str());
  // Lets Signal and Wait act on the new process instead of answering for the old one.
  status_.reset();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, (opts_.dir + "/stdout").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, (opts_.dir + "/stderr").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<std::string> words = commandLine(opts_);
  std::vector<char*> argv;
  // argv points into the strings of `words`, which must stay alive and unchanged until posix_spawn
  // returns; the same holds for envp and `env`.
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = environment(opts_.notify ? opts_.dir + "/notify" : "");
  std::vector<char*> envp;
  for (std::string& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  if (const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
      rc != 0) {
    // posix_spawn returns its error code instead of setting errno, which die() reads.
    errno = rc;
    die(std::string("spawn ") + argv[0]);
  }
  posix_spawn_file_actions_destroy(&actions);
  if (cgroup_) {
    // A process that could not be moved would run without the limit, so it is killed before the
    // test program aborts.
    if (auto moved = cgroup_->Add(pid_); !moved) {
      ::kill(pid_, SIGKILL);
      dieWith(moved.error().message());
    }
  }
}

void Daemon::Signal(int number) const {
  // Once reaped, the process id may already be another process's.
  if (!status_) ::kill(pid_, number);
}

std::optional<int> Daemon::Wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!status_) {
    int status = 0;
    // Polling comes before the look at the clock, so a timeout of 0 still checks once. A
    // successful waitpid also reaps the process, and later calls return the stored status.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      status_ = status;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(1ms);
  }
  return status_;
}

std::optional<int> Daemon::Stop(std::chrono::milliseconds timeout) {
  // A nullopt result means the process outlived the timeout; nothing stronger is sent here.
  Signal(SIGTERM);
  return Wait(timeout);
}

std::optional<int> Daemon::Kill() {
  Signal(SIGKILL);
  return Wait(30s);
}

std::optional<int> Daemon::Restart() {
  if (!status_) Stop();
  if (!status_) Kill();
  // Copied first, because Spawn clears status_.
  const std::optional<int> stopped = status_;
  Spawn();
  return stopped;
}

bool Daemon::WaitUntilAccepting(std::chrono::milliseconds timeout) {
  // A channel that fails to connect backs off for a second or more, so the
  // port is polled directly until it accepts.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!CanConnect(port_)) {
    // Wait(0ms) notices a process that died during startup, so the loop ends at once instead of
    // using up the timeout.
    if (Wait(0ms) || std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

bool Daemon::WaitServing(std::chrono::milliseconds timeout) {
  return WaitUntilAccepting(timeout) && Serving(Dial(address_), timeout);
}

bool Daemon::WaitForLog(std::string_view needle, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The whole log is read again each round, and searched before the clock is checked, so a line
  // already there is found even with a timeout of 0.
  while (Log().find(needle) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::string Daemon::NextNotification(std::chrono::milliseconds timeout) const {
  pollfd p{notify_fd_, POLLIN, 0};
  // poll ignores a negative descriptor, so without `notify` this waits out the timeout and returns
  // "".
  if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return "";
  char buf[4096];
  // One recv takes one datagram; what exceeds the buffer is cut off.
  const ssize_t n = ::recv(notify_fd_, buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

std::string Daemon::Log() const { return textOf(opts_.log_file); }
std::string Daemon::Stdout() const { return textOf(opts_.dir + "/stdout"); }
std::string Daemon::Stderr() const { return textOf(opts_.dir + "/stderr"); }
std::string Daemon::Diagnostics() const { return "stderr:\n" + Stderr() + "log:\n" + Log(); }

long Daemon::ResidentKiB() const { return statusNumber(pid_, "VmRSS:"); }
long Daemon::PeakResidentKiB() const { return statusNumber(pid_, "VmHWM:"); }
long Daemon::Threads() const { return statusNumber(pid_, "Threads:"); }

void Daemon::ResetPeakResident() const {
  // Writing 5 to clear_refs makes the kernel set VmHWM back to the present resident size.
  std::ofstream("/proc/" + std::to_string(pid_) + "/clear_refs") << "5" << std::flush;
}

long Daemon::OpenFilesLimit() const {
  std::istringstream limits(textOf("/proc/" + std::to_string(pid_) + "/limits"));
  // The label column is 26 characters wide, so the rest of the line begins with the soft limit,
  // and stol stops at the blank behind it.
  for (std::string line; std::getline(limits, line);) {
    // "Max open files            1024                 524288               files"
    if (line.starts_with("Max open files")) return std::stol(line.substr(26));
  }
  return -1;
}

int Daemon::OpenFds() const {
  std::error_code error;
  int count = 0;
  // The error_code forms keep a process that ends meanwhile from raising an exception; the count
  // so far is returned, 0 if the directory cannot be opened.
  for (fs::directory_iterator it("/proc/" + std::to_string(pid_) + "/fd", error), end;
       !error && it != end; it.increment(error)) {
    ++count;
  }
  return count;
}

UsageSampler::UsageSampler(const Daemon& daemon, std::chrono::milliseconds interval)
    : daemon_(daemon) {
  // Reset before the thread starts, so the kernel's mark covers the whole sampling period.
  daemon_.ResetPeakResident();
  thread_ = std::thread([this, interval] {
    while (!stop_) {
      // Load and store are separate steps, which is enough because only this thread writes until
      // it is joined. An unknown reading of -1 never beats the starting 0.
      threads_ = std::max(threads_.load(), daemon_.Threads());
      resident_kib_ = std::max(resident_kib_.load(), daemon_.ResidentKiB());
      std::this_thread::sleep_for(interval);
    }
  });
}

// Destroying a std::thread that is still joinable would terminate the program.
UsageSampler::~UsageSampler() { Stop(); }

UsagePeaks UsageSampler::Stop() {
  // After the first call the thread is no longer joinable, so further calls return the same peaks.
  // Stopping can take up to one interval, as the sampler may be asleep.
  if (thread_.joinable()) {
    stop_ = true;
    thread_.join();
    // If the process has already ended this reads -1 and the sampled peak stands. Thread counts
    // have no such kernel mark and rest on the samples alone.
    resident_kib_ = std::max(resident_kib_.load(), daemon_.PeakResidentKiB());
  }
  return {.threads = threads_, .resident_kib = resident_kib_};
}

bool ExitedWith(const std::optional<int>& status, int code) {
  // `status` is the raw wait status, not the exit code: on Linux 256 means exit 1, and 9 means
  // killed by SIGKILL, which is no normal exit.
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}

std::string DescribeStatus(const std::optional<int>& status) {
  if (!status) return "still running";
  if (WIFEXITED(*status)) return "exit " + std::to_string(WEXITSTATUS(*status));
  if (WIFSIGNALED(*status)) return std::string("signal ") + strsignal(WTERMSIG(*status));
  return "?";
}

}  // namespace kestrune::testing
