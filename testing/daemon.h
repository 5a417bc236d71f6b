// Test support: the real kestrune binary started as a user or the service
// manager would start it, with a configuration of its own.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "testing/cgroup.h"
#include "testing/port.h"

namespace kestrune::testing {

// How to start one kestrune process. The process inherits this process's
// environment: a FakeSystemctl made beforehand puts the fake first on PATH.
struct DaemonOpts {
  std::string dir = {};          // holds the configuration, stdout and stderr; created
  std::string log_file = {};     // empty: <dir>/kestrune.log
  bool debug = false;            // the configuration's "debug"
  std::string ip = "127.0.0.1";  // the address it listens on over TCP
  int port = 0;                  // 0: a free port
  std::string extra = {};        // YAML sections appended to the configuration
  // The whole configuration file's text instead of the one made from the
  // fields above; address() is then empty.
  std::string config = {};
  // The soft limit on open files the process starts with, as systemd's
  // default 1024 would be; 0: this process's own.
  int open_files = 0;
  // With open_files, the hard limit on open files as well, which the daemon
  // cannot raise its soft limit above; 0: this process's own.
  int open_files_hard = 0;
  // Plays the service manager's side of sd_notify: NOTIFY_SOCKET names a
  // datagram socket in `dir` that NextNotification() reads.
  bool notify = false;
  // The command line after the program's name instead of "--config
  // <dir>/kestrune.yaml"; no configuration file is written then.
  std::optional<std::vector<std::string>> args = std::nullopt;
  // The user and group id the process runs as, with no supplementary groups;
  // nullopt: this process's own.
  std::optional<uid_t> user = std::nullopt;
  // Above 0: every run is moved into a pids cgroup of its own that holds at
  // most this many tasks (threads count), for tests that may make it spawn
  // threads without bound. The test program ends with a message when no
  // such cgroup can be made: check PidsCgroupsAvailable() first.
  long pids_max = 0;
  // The program to run; empty: the kestrune built beside the tests (a
  // benchmark may run an earlier build beside it, as its reference).
  std::string binary = {};
};

// A kestrune process, killed with SIGKILL on destruction if still running.
// Every start begins a fresh log file. Ends the process with a message when
// the binary cannot be started.
class Daemon {
 public:
  explicit Daemon(DaemonOpts opts);
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;
  ~Daemon();

  // The process id of the current run.
  pid_t pid() const { return pid_; }
  // "<ip>:<port>"; empty for a configuration given as text.
  const std::string& address() const { return address_; }
  // The path of the log file.
  const std::string& log_file() const { return opts_.log_file; }

  // Sends signal `number` to the process while it has not been reaped.
  void Signal(int number) const;

  // Waits up to `timeout` for the process to end; returns its wait status,
  // nullopt while it still runs.
  std::optional<int> Wait(std::chrono::milliseconds timeout);

  // Sends SIGTERM and waits up to `timeout`; returns the wait status.
  std::optional<int> Stop(std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // Sends SIGKILL and waits; returns the wait status.
  std::optional<int> Kill();

  // Starts the process again on the same configuration and port, stopping it
  // with SIGTERM first (SIGKILL after 30 seconds) if it still runs; returns
  // the ended run's wait status.
  std::optional<int> Restart();

  // Waits up to `timeout` until the process accepts TCP connections; false
  // when it ended or the time ran out.
  bool WaitUntilAccepting(std::chrono::milliseconds timeout);

  // Waits up to `timeout` until a clear-text health check answers SERVING.
  bool WaitServing(std::chrono::milliseconds timeout);

  // Waits up to `timeout` until the log holds `needle`.
  bool WaitForLog(std::string_view needle, std::chrono::milliseconds timeout) const;

  // The next sd_notify datagram (with `notify`), or "" after `timeout`.
  std::string NextNotification(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // The standard output stream's text of the current run.
  std::string Stdout() const;
  // The log lines written so far by the current run.
  std::string Log() const;
  // The standard error stream's text of the current run.
  std::string Stderr() const;
  // Standard error and the log, labelled, for failure messages.
  std::string Diagnostics() const;

  // Resident memory in KiB now, from /proc; -1 when unknown.
  long ResidentKiB() const;
  // The peak of resident memory in KiB so far, from /proc; -1 when unknown.
  long PeakResidentKiB() const;
  // Forgets the peak of resident memory, so that PeakResidentKiB() tells the
  // peak from now on.
  void ResetPeakResident() const;
  // The number of threads now, from /proc; -1 when unknown.
  long Threads() const;
  // The pids cgroup of its runs (with pids_max); nullptr without one.
  const PidsCgroup* cgroup() const { return cgroup_.get(); }
  // The number of open file descriptors, from /proc.
  int OpenFds() const;
  // The soft limit on open files, from /proc; -1 when unknown.
  long OpenFilesLimit() const;

 private:
  // Starts a run: a fresh log file, then the binary on the configuration.
  void Spawn();

  DaemonOpts opts_;
  std::string address_;
  int port_ = 0;
  int notify_fd_ = -1;
  std::unique_ptr<PidsCgroup> cgroup_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// The largest thread count and resident memory of a daemon seen.
struct UsagePeaks {
  long threads = 0;
  long resident_kib = 0;
};

// Samples a daemon's thread count and resident memory on a thread of its
// own, from construction until Stop, to catch their peaks during an attack.
// The resident peak is also taken from the kernel's high-water mark (reset
// on construction), which misses nothing between samples.
class UsageSampler {
 public:
  // Starts sampling `daemon`, which must outlive the sampler, every `interval`.
  explicit UsageSampler(const Daemon& daemon,
                        std::chrono::milliseconds interval = std::chrono::milliseconds(10));
  UsageSampler(const UsageSampler&) = delete;
  UsageSampler& operator=(const UsageSampler&) = delete;
  ~UsageSampler();

  // Stops sampling (once) and returns the peaks since construction.
  UsagePeaks Stop();

 private:
  const Daemon& daemon_;
  std::atomic<bool> stop_ = false;
  std::atomic<long> threads_ = 0;
  std::atomic<long> resident_kib_ = 0;
  std::thread thread_;
};

// Whether the wait status `status` is a normal exit with `code`.
bool ExitedWith(const std::optional<int>& status, int code);

// The wait status `status` in words ("exit 1", "signal Killed", "still
// running").
std::string DescribeStatus(const std::optional<int>& status);

}  // namespace kestrune::testing
