// The two operator commands of kestrunectl, talking to a running daemon.
#pragma once

#include <grpcpp/channel.h>

#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "lib/pkg/errors/errors.h"
#include "pkg/kestrune/kestrune.pb.h"

namespace kestrune::ctl {

// Exit statuses, those that users of gRPC health probes already know.
enum ExitCode : int {
  kExitOK = 0,            // SERVING, or the tree was written
  kExitUsage = 1,         // bad command line or unreadable input file
  kExitConnect = 2,       // no connection to the daemon
  kExitRPC = 3,           // the call failed with an RPC error
  kExitUnsuccessful = 4,  // answered, but not SERVING / tree not written
};

// Where and how to reach the daemon. TLS is used when any of CAFile,
// CertFile and KeyFile is set; CertFile and KeyFile go together.
struct ConnectOpts {
  std::string Addr = "127.0.0.1:63200";  // host:port, IPv6 hosts in brackets
  std::string CAFile;                    // PEM CA certificates that verify the server
  std::string CertFile;                  // PEM client certificate (chain)
  std::string KeyFile;                   // PEM private key of CertFile
  std::string ServerName;  // name checked in the server certificate; default: the host of Addr
  std::chrono::milliseconds Timeout{1000};  // bound on connecting and the call together
};

// Whether `opts` asks for TLS: any of CAFile, CertFile and KeyFile is set.
bool UsesTLS(const ConnectOpts& opts);

// Whether the host of `addr` ("HOST:PORT", IPv6 hosts in brackets) is this
// machine's loopback: "localhost", an address in 127.0.0.0/8, or ::1. Names
// other than "localhost" are not resolved and count as remote.
bool IsLoopbackAddr(std::string_view addr);

// A channel to opts.Addr, clear text or TLS. Fails when a TLS file cannot be
// read or when only one of CertFile and KeyFile is set.
errors::Result<std::shared_ptr<::grpc::Channel>> NewChannel(const ConnectOpts& opts);

// Calls grpc.health.v1.Health/Check for `service`; prints "status: SERVING"
// on `out`, any failure on `err`. Returns the ExitCode.
int Health(const ConnectOpts& opts, const std::string& service, std::ostream& out,
           std::ostream& err);

// Sends `task` with MasterPKICall; prints the answer on `out`, a failure with
// its RPC status on `err`. Returns kExitOK only for an answer with code 0.
int Deliver(const ConnectOpts& opts, const MasterPKITask& task, std::ostream& out,
            std::ostream& err);

}  // namespace kestrune::ctl
