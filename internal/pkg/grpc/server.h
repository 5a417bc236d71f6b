// The RPC service of kestrune: the task handler that installs a delivered PKI
// tree, the standard health endpoints, and the restart of the sibling units
// that serve RPC with the node's mTLS material.
#pragma once

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "grpc/health/v1/health.grpc.pb.h"
#include "internal/pkg/allow/allow.h"
#include "internal/pkg/audit/audit.h"
#include "internal/pkg/file/generations.h"
#include "internal/pkg/file/transaction.h"
#include "internal/pkg/file/treelock.h"
#include "internal/pkg/file/pkitree.h"
#include "internal/pkg/inspect/inspect.h"
#include "internal/pkg/metrics/metrics.h"
#include "internal/pkg/restart/restart.h"
#include "lib/pkg/errors/errors.h"
#include "log/pkg/log/log.h"
#include "pkg/kestrune/kestrune.pb.h"

namespace kestrune::grpc {

// The tree writer's record of `task`, field by field and unchanged. The record
// refers to the task's contents and is valid only while `task` is.
file::WritePKITreeOpts getWritePKITreeOpts(const ::kestrune::MasterPKITask& task);

// Log lines of a call carry at most this many bytes of its task id, then a
// marker with the id's whole length; the answer echoes the id whole.
inline constexpr size_t kMaxLoggedTaskIDBytes = 256;

// Where the server accounts for its deliveries, each optional: counted in
// `Metrics`, recorded in `Audit` (requests that changed nothing sparingly,
// see audit::Recorder). Both outlive the server.
struct Accounting {
  metrics::Metrics* Metrics = nullptr;
  audit::Trail* Audit = nullptr;
  // Where a delivery keeps the generation of the files it replaces; none
  // kept without it. Outlives the server.
  file::GenerationStore* Generations = nullptr;
  // The tree lock that every writer and judging reader of the tree in the
  // process shares (the metrics' inspection); the server makes its own over
  // Generations without it. Outlives the server.
  file::TreeLock* TreeLock = nullptr;
};

class SideWorker;

// The implementation of the "kestrune.Kestrune" service and of the standard
// health service "grpc.health.v1.Health". One object serves the whole process;
// its methods may run on any number of threads at once.
class KestruneServer final : public ::grpc::health::v1::Health::CallbackService {
 public:
  explicit KestruneServer(log::Logger log, Accounting accounting = {});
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
  // delivery carried mTLS material, waits for a restart pass over
  // restart::Units that starts after the write (one pass at a time; the
  // deliveries waiting together share one), then answers code 0 "PKI tree is
  // successfully written". Returns the tree writer's error unchanged when the
  // write fails; nothing is restarted then. Every call is counted and
  // recorded (Accounting) before it returns; a record that cannot be written
  // is logged and counted and fails nothing.
  errors::Result<::kestrune::MasterPKIResponse> MasterPKICall(
      ::grpc::ServerContextBase* context, const ::kestrune::MasterPKITask& task);

  // Lets `rules` decide who may call MasterPKICall, from the next call on; a
  // call goes on with the rules it was admitted by. Null or empty rules let
  // every client in. Safe to call while calls run.
  void SetAllowList(std::shared_ptr<const allow::RuleSet> rules);

  // Whether the caller of a MasterPKICall may deliver, decided on its
  // headers: OK, or PERMISSION_DENIED "client <name> is not allowed to
  // deliver" (the name being the certificate's subject under mutual TLS, the
  // address in clear text) after the refusal is counted, recorded and
  // logged at warn "client is not allowed to deliver" (once per client and
  // minute, with the number of refusals left unlogged since).
  ::grpc::Status Admit(const ::grpc::ServerContextBase& context);

  // What follows a delivery's answer: removes the generations it dropped.
  void AfterAnswer();

  // Counts and records a request that was not a valid MasterPKITask, refused
  // with `error` after arriving at `started`.
  void AccountMalformed(const ::grpc::ServerContextBase& context,
                        std::chrono::steady_clock::time_point started, const errors::Error& error);

  // SERVING for every service name; UNKNOWN when the client has cancelled.
  // Answered at once on gRPC's own thread.
  ::grpc::ServerUnaryReactor* Check(::grpc::CallbackServerContext* context,
                                    const ::grpc::health::v1::HealthCheckRequest* request,
                                    ::grpc::health::v1::HealthCheckResponse* response) override;

  // Refused: UNIMPLEMENTED "Watching is not supported".
  ::grpc::ServerWriteReactor<::grpc::health::v1::HealthCheckResponse>* Watch(
      ::grpc::CallbackServerContext* context,
      const ::grpc::health::v1::HealthCheckRequest* request) override;

  // Refused: UNIMPLEMENTED "Listing is not supported".
  ::grpc::ServerUnaryReactor* List(::grpc::CallbackServerContext* context,
                                   const ::grpc::health::v1::HealthListRequest* request,
                                   ::grpc::health::v1::HealthListResponse* response) override;

 private:
  // Who made one call and what it came to, for its accounting.
  struct Outcome {
    // The caller's certificate under mutual TLS, read once per call.
    std::optional<audit::ClientCertificate> client{};
    metrics::DeliveryResult result = metrics::DeliveryResult::kWritten;
    std::optional<errors::Error> error{};
    std::vector<audit::FileChange> files{};
    std::vector<audit::Restart> restarts{};
    std::optional<file::KeptGeneration> kept{};  // with generations kept, once written
  };

  // MasterPKICall without the accounting; fills `outcome`.
  errors::Result<::kestrune::MasterPKIResponse> deliver(::grpc::ServerContextBase& context,
                                                        const ::kestrune::MasterPKITask& task,
                                                        const log::Logger& call_log,
                                                        Outcome& outcome);

  // Writes the tree, one delivery at a time across the process and under
  // the tree lock file that kestrunectl takes too, so that the files on disk
  // never mix two writes; keeps the generation made by `origin` when
  // generations are kept. With an audit trail, fills outcome.files with the
  // hashes of the due files before and after. Once written, sets `faults` to
  // those of the installed tree that the writer does not look for ("<file>:
  // <kind>"), found before any other delivery writes.
  // A generation that could not be kept is logged at warn on `call_log` and
  // counted; a write that changed nothing, and so kept none, at info.
  errors::Status writePKITree(const file::WritePKITreeOpts& opts,
                              const file::GenerationOrigin& origin, const log::Logger& call_log,
                              Outcome& outcome, std::vector<std::string>& faults);

  // The delivery faults (inspect::DeliveryFaults) of the tree as a write of
  // `written` installs it; none when the tree cannot be read. Called under
  // the tree lock once every item of `written` has passed its checks, while
  // the write installs them.
  std::vector<std::string> installedTreeFaults(const file::WritePKITreeOpts& written);

  // Counts the call in the metrics and appends its audit record: whole when
  // the call changed a file, thinned per peer otherwise.
  void account(const ::grpc::ServerContextBase& context, const ::kestrune::MasterPKITask& task,
               std::chrono::steady_clock::time_point started,
               std::chrono::system_clock::time_point arrived, const Outcome& outcome,
               const log::Logger& call_log);

  // Logs the refusal of `who` unless its client was logged within the last
  // minute.
  void warnDenied(const ::grpc::ServerContextBase& context, const allow::Identity& who);

  log::Logger log_;
  Accounting accounting_;
  std::atomic<std::shared_ptr<const allow::RuleSet>> allowed_;
  std::mutex denied_mu_;
  allow::WarnThrottle denied_warnings_;        // guarded by denied_mu_
  std::unique_ptr<audit::Recorder> recorder_;  // with an audit trail
  // The lock of the tree when Accounting gives none, over a store that keeps
  // no generation when it gives none either.
  file::GenerationStore no_generations_{{.Keep = 0}};
  std::unique_ptr<file::TreeLock> own_tree_lock_;
  file::TreeLock* tree_lock_;                  // Accounting's or own_tree_lock_
  inspect::CertificateCache installed_certs_;  // guarded by the tree lock, held for a write
  std::unique_ptr<restart::Restarter> restarter_;
  std::unique_ptr<SideWorker> inspector_;  // inspects a tree beside its write
  std::unique_ptr<::grpc::Service> kestrune_service_;
};

// Builds the process's KestruneServer around `log`, accounting for its
// deliveries in `accounting`.
std::unique_ptr<KestruneServer> NewKestruneServer(log::Logger log, Accounting accounting = {});

}  // namespace kestrune::grpc
