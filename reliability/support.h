// Support for the reliability tests: the real kestrune binary started with a
// configuration of its own, raw and typed calls to it, whole test deliveries,
// and views of the tree on disk.
#pragma once

#include <grpcpp/grpcpp.h>
#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/kestrune/kestrune.grpc.pb.h"
#include "testing/testpki_tree.h"

namespace kestrune::reliability {

// Whether resident memory says anything about the daemon's own use: not under
// AddressSanitizer, which keeps freed memory in quarantine and grows with it.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kMemoryIsMeasurable = false;
#else
inline constexpr bool kMemoryIsMeasurable = true;
#endif

// A port on the loopback address that was free a moment ago.
int FreePort();

// How to start one kestrune process.
struct DaemonOpts {
  std::string dir = {};       // holds the configuration, stdout and stderr files
  std::string log_file = {};  // empty: <dir>/kestrune.log
  bool debug = false;         // the configuration's "debug"
  // The configuration file's text; empty: one made from the fields above,
  // listening on 127.0.0.1 at a free port.
  std::string config = {};
  // The soft limit on open files the process starts with, as systemd's
  // default 1024 would be; 0: this process's own.
  int open_files = 0;
};

// A kestrune process, killed with SIGKILL on destruction if still running.
class Daemon {
 public:
  explicit Daemon(DaemonOpts opts);
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;
  ~Daemon();

  pid_t pid() const { return pid_; }
  // "127.0.0.1:<port>"; empty for a configuration given as text.
  const std::string& address() const { return address_; }
  const std::string& log_file() const { return opts_.log_file; }

  void Signal(int number) const;
  // Waits up to `timeout` for the process to end; returns its wait status.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  // Waits up to `timeout` until a health check answers SERVING.
  bool WaitServing(std::chrono::milliseconds timeout);

  std::string Log() const;
  std::string Stderr() const;
  // Resident memory in KiB (now and its peak so far), open file descriptors
  // and the soft limit on them, from /proc; -1 when unknown.
  long ResidentKiB() const;
  long PeakResidentKiB() const;
  int OpenFds() const;
  long OpenFilesLimit() const;

 private:
  DaemonOpts opts_;
  std::string address_;
  int port_ = 0;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// A fresh clear-text channel to `address` that is not shared with any other.
std::shared_ptr<::grpc::Channel> Dial(const std::string& address);

// A fresh mutual-TLS channel to the daemon at `address` ("127.0.0.1:<port>",
// dialled as localhost, which the test trees' server certificates name),
// trusting `roots_pem` and showing `cert_pem` with `key_pem`.
std::shared_ptr<::grpc::Channel> DialMTLS(const std::string& address, const std::string& roots_pem,
                                          const std::string& cert_pem, const std::string& key_pem);

// Sends `request` as the raw request body of `method`; the response body, if
// any, goes to `response`.
::grpc::Status RawCall(const std::shared_ptr<::grpc::Channel>& channel, const std::string& method,
                       const std::string& request, std::string* response = nullptr,
                       std::chrono::milliseconds timeout = std::chrono::seconds(60));

// One MasterPKICall.
::grpc::Status Deliver(const std::shared_ptr<::grpc::Channel>& channel, const MasterPKITask& task,
                       MasterPKIResponse* response = nullptr,
                       std::chrono::milliseconds timeout = std::chrono::seconds(60));

// One health check; true when it answered SERVING.
bool Serving(const std::shared_ptr<::grpc::Channel>& channel,
             std::chrono::milliseconds timeout = std::chrono::seconds(10));

// The whole test tree `tree` as a new-tree delivery with `task_id`, with or
// without its seven mTLS documents.
MasterPKITask TaskOf(const testing::TestPKITree& tree, const std::string& task_id,
                     bool with_mtls = true);

// Every regular file under /etc/kubernetes with its contents.
using Tree = std::map<std::string, std::string>;
Tree SnapshotTree();

// Files under /etc/kubernetes whose names mark them as a writer's temporary
// files.
std::vector<std::string> TemporaryFiles();

// The whole text of the file at `path` ("" when it cannot be read).
std::string ReadFile(const std::string& path);

}  // namespace kestrune::reliability
