// Test support for this package: a KestruneServer on a real gRPC server on
// loopback, clients for both of its services, its log lines, and a gate that
// holds calls until the client has gone.
#pragma once

#include <grpcpp/grpcpp.h>
#include <grpcpp/support/server_interceptor.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "grpc/health/v1/health.grpc.pb.h"
#include "internal/pkg/grpc/server.h"
#include "pkg/kestrune/kestrune.grpc.pb.h"
#include "testing/fake_systemctl/fake_systemctl.h"
#include "testing/wait.h"

namespace kestrune::grpc::testing {

// The fake systemctl of the whole test program, set up before any thread.
const kestrune::testing::FakeSystemctl& Systemctl();

// One line of the log, split into the members the tests look at.
struct LogLine {
  std::string raw;
  std::string level;
  std::string msg;
  std::string error;  // the "error" member, unescaped; empty when absent
};

// Holds the next incoming call, before its handler runs, until released, and
// records what the handler then sends, which a client that has gone never
// sees.
class CancelGate {
 public:
  // Makes the gate hold the next call that arrives.
  void Arm() { armed_ = true; }
  // True once for the call that the armed gate holds.
  bool TakeArmed() { return armed_.exchange(false); }

  // Number of calls that the gate has held.
  int arrived() const { return arrived_; }
  void Arrive() { ++arrived_; }

  // Lets the held call go on to its handler.
  void Release() { released_ = true; }
  bool released() const { return released_; }

  // The serialized response and the status of the last held call, once sent.
  void Record(std::string response, ::grpc::Status status);
  bool sent() const;
  std::string response() const;
  ::grpc::Status status() const;

 private:
  std::atomic<bool> armed_{false};
  std::atomic<int> arrived_{0};
  std::atomic<bool> released_{false};
  mutable std::mutex mu_;
  bool sent_ = false;
  std::string response_;
  ::grpc::Status status_;
};

class TestServer {
 public:
  // Starts a server with a fresh KestruneServer logging at debug level into a
  // fresh file and accounting in `accounting`.
  explicit TestServer(Accounting accounting = {});
  ~TestServer();

  ::kestrune::Kestrune::Stub& kestrune() { return *kestrune_; }
  ::grpc::health::v1::Health::Stub& health() { return *health_; }
  // Calls `method` with `request` as the raw request bytes.
  ::grpc::Status RawCall(const std::string& method, const std::string& request) const;
  CancelGate& gate() { return gate_; }

  // With the gate armed and `call` running a call on `context`: waits until
  // the gate holds the call, cancels it from the client, makes sure the
  // server has seen the cancellation, releases the call and waits until it
  // has answered.
  void CancelHeldCall(::grpc::ClientContext* context, std::thread* call);

  // With the gate armed and holding a call whose deadline has passed:
  // releases it once the server has cancelled it and waits for its answer.
  void ReleaseAfterDeadline();

  // The lines logged so far.
  std::vector<LogLine> Log() const;

  // Waits (up to a generous bound) until a line with `msg` has been logged.
  bool WaitForLog(const std::string& msg) const;

 private:
  std::string log_path_;
  CancelGate gate_;
  std::unique_ptr<KestruneServer> service_;
  std::unique_ptr<::grpc::Server> server_;
  std::unique_ptr<::kestrune::Kestrune::Stub> kestrune_;
  std::unique_ptr<::grpc::health::v1::Health::Stub> health_;
  std::shared_ptr<::grpc::Channel> channel_;
};

using ::kestrune::testing::Eventually;

}  // namespace kestrune::grpc::testing
