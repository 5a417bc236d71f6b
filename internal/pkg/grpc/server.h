// The RPC service of kestrune: the task handler that installs a delivered PKI
// tree, the standard health endpoints, and the restart of the sibling units
// that serve RPC with the node's mTLS material.
#pragma once

#include <grpcpp/grpcpp.h>

#include <array>
#include <memory>
#include <mutex>
#include <string_view>

#include "grpc/health/v1/health.grpc.pb.h"
#include "internal/pkg/file/pkitree.h"
#include "lib/pkg/errors/errors.h"
#include "log/pkg/log/log.h"
#include "pkg/kestrune/kestrune.pb.h"

namespace kestrune::grpc {

// The systemd units restarted, in this order, after a delivery that carried
// mTLS material.
inline constexpr std::array<std::string_view, 3> masterGRPCServers = {
    "zv-master-adm.service",
    "zv-master-health.service",
    "zv-registry-adm.service",
};

// Log lines of a call carry at most this many bytes of its task id, then a
// marker with the id's whole length; the answer echoes the id whole.
inline constexpr size_t kMaxLoggedTaskIDBytes = 256;

// The implementation of the "kestrune.Kestrune" service and of the standard
// health service "grpc.health.v1.Health". One object serves the whole process;
// its methods may run on any number of threads at once.
class KestruneServer final : public ::grpc::health::v1::Health::Service {
 public:
  explicit KestruneServer(log::Logger log);
  ~KestruneServer() override;

  KestruneServer(const KestruneServer&) = delete;
  KestruneServer& operator=(const KestruneServer&) = delete;

  // The health service, to register on the server before KestruneService().
  ::grpc::Service* HealthService() { return this; }

  // The "kestrune.Kestrune" service. A request that is not a valid
  // MasterPKITask is answered INTERNAL "grpc: error unmarshalling request: ..."
  // and an error of MasterPKICall UNKNOWN with the error's text.
  ::grpc::Service* KestruneService() { return kestrune_service_.get(); }

  // Installs one delivery. Logs "got a new task"; answers code 1 "client
  // cancelled request" when the client has cancelled the call by then (a
  // passed deadline does not count); otherwise writes the tree and, when the
  // delivery carried mTLS material, restarts masterGRPCServers, then answers
  // code 0 "PKI tree is successfully written". Returns the tree writer's error
  // unchanged when the write fails; nothing is restarted then.
  errors::Result<::kestrune::MasterPKIResponse> MasterPKICall(
      ::grpc::ServerContext* context, const ::kestrune::MasterPKITask& task);

  // SERVING for every service name; UNKNOWN when the client has cancelled.
  ::grpc::Status Check(::grpc::ServerContext* context,
                       const ::grpc::health::v1::HealthCheckRequest* request,
                       ::grpc::health::v1::HealthCheckResponse* response) override;

  // Refused: UNIMPLEMENTED "Watching is not supported".
  ::grpc::Status Watch(
      ::grpc::ServerContext* context, const ::grpc::health::v1::HealthCheckRequest* request,
      ::grpc::ServerWriter<::grpc::health::v1::HealthCheckResponse>* writer) override;

  // Refused: UNIMPLEMENTED "Listing is not supported".
  ::grpc::Status List(::grpc::ServerContext* context,
                      const ::grpc::health::v1::HealthListRequest* request,
                      ::grpc::health::v1::HealthListResponse* response) override;

 private:
  // Writes the tree, one delivery at a time across the process, so that the
  // files on disk never mix two deliveries.
  errors::Status writePKITree(const file::WritePKITreeOpts& opts);

  log::Logger log_;
  std::mutex tree_write_mu_;
  std::unique_ptr<::grpc::Service> kestrune_service_;
};

// Builds the process's KestruneServer around `log`.
std::unique_ptr<KestruneServer> NewKestruneServer(log::Logger log);

// Used inside this package.

// The tree writer's record of `task`, field by field and unchanged. The record
// refers to the task's contents and is valid only while `task` is.
file::WritePKITreeOpts getWritePKITreeOpts(const ::kestrune::MasterPKITask& task);

// Restarts every unit of masterGRPCServers in order, logging "restarted <unit>"
// at info or "failed to restart <unit>" at error with the cause; a failure
// stops nothing and is not reported to the caller.
void restartGRPCServers(const log::Logger& log);

}  // namespace kestrune::grpc
