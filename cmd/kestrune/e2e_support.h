// Test support for the whole program: the kestrune binary started as a user
// would start it, a delivery of a whole PKI tree, and clients for it.
#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/security/credentials.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

#include "grpc/health/v1/health.grpc.pb.h"
#include "pkg/kestrune/kestrune.grpc.pb.h"
#include "testing/testpki.h"

namespace kestrune::testing {

// A port on the loopback address that was free a moment ago.
int FreePort();

// A kestrune process with a configuration of its own: JSON log lines in
// `dir`/kestrune.log (debug lines too when `debug`), listening on
// `ip`:`port` over TCP, and `extra` (YAML sections) at the end of its
// configuration file.
class Daemon {
 public:
  Daemon(const std::string& dir, int port, const std::string& ip = "127.0.0.1", bool debug = true,
         const std::string& extra = "");
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;
  // Kills the process if it still runs.
  ~Daemon();

  pid_t pid() const { return pid_; }
  const std::string& address() const { return address_; }

  // Sends `number` to the process.
  void Signal(int number) const;

  // Waits up to `timeout` for the process to end; returns its wait status.
  std::optional<int> Wait(std::chrono::milliseconds timeout);

  // Waits up to `timeout` until the process accepts connections; false when
  // it ended or the time ran out.
  bool WaitUntilAccepting(std::chrono::milliseconds timeout);

  // Waits up to `timeout` until the log holds `needle`.
  bool WaitForLog(std::string_view needle, std::chrono::milliseconds timeout) const;

  // The log lines written so far and the standard error stream's text.
  std::string Log() const;
  std::string Stderr() const;

  // The process's resident memory in KiB, from /proc.
  long ResidentKiB() const;

 private:
  std::string dir_;
  std::string address_;
  int port_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// The whole PKI tree of a new cluster with mutual-TLS material, and the
// mTLS authorities and certificates that fit it.
struct Delivery {
  kestrune::MasterPKITask task;
  KeyPair cluster_ca;        // "mtls-cluster-ca", first in the CA bundle
  KeyPair api_hosts_ca;      // "mtls-api-hosts-ca", second in the CA bundle
  KeyPair server;            // "mtls-server-masters", server and client use
  KeyPair client;            // "mtls-client-masters", client use
  KeyPair api_hosts_client;  // a client of the API hosts' CA
};

// A fresh delivery with `task_id`, new_pki_tree set.
Delivery NewDelivery(const std::string& task_id);

// Credentials of a TLS client that trusts the delivery's cluster CA and shows
// `client` (none when null).
std::shared_ptr<::grpc::ChannelCredentials> MTLSClient(const Delivery& delivery,
                                                       const KeyPair* client);

// A channel to `address` with `credentials` ("localhost:<port>" for TLS, as
// the server certificate names localhost).
std::shared_ptr<::grpc::Channel> Dial(
    const std::string& address, const std::shared_ptr<::grpc::ChannelCredentials>& credentials);

// The status of one health Check, and whether the answer was SERVING.
struct CheckResult {
  ::grpc::Status status;
  bool serving = false;
};
CheckResult Check(const std::shared_ptr<::grpc::Channel>& channel,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace kestrune::testing
