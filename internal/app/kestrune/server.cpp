#include "internal/app/kestrune/server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <csignal>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>

#include "internal/app/kestrune/internal/resources.h"
#include "internal/app/kestrune/transport.h"
#include "internal/pkg/allow/allow.h"
#include "internal/pkg/audit/audit.h"
#include "internal/pkg/config/config.h"
#include "internal/pkg/file/layout.h"
#include "internal/pkg/grpc/server.h"
#include "internal/pkg/metrics/metrics.h"
#include "internal/pkg/restart/restart.h"
#include "lib/pkg/file/file.h"
#include "lib/pkg/grpcutil/server.h"

namespace kestrune::app {
namespace {

// The serve task's one-slot error queue, closed when the task ends. fd() is
// readable once an error was put or the queue was closed; fd() is -1 when the
// system had no descriptor to give.
class ErrorQueue {
 public:
  ErrorQueue() : fd_(::eventfd(0, EFD_CLOEXEC)) {}
  ErrorQueue(const ErrorQueue&) = delete;
  ErrorQueue& operator=(const ErrorQueue&) = delete;
  ~ErrorQueue() { ::close(fd_); }

  int fd() const { return fd_; }

  void Put(errors::Error err) {
    std::lock_guard lock(mu_);
    error_ = std::move(err);
    wake();
  }
  void Close() { wake(); }
  // The error put in, if any.
  std::optional<errors::Error> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(error_, std::nullopt);
  }

 private:
  void wake() {
    const uint64_t one = 1;
    (void)!::write(fd_, &one, sizeof one);
  }

  const int fd_;
  std::mutex mu_;
  std::optional<errors::Error> error_;
};

// Cancels the signal subscription when it goes out of scope.
class Subscription {
 public:
  explicit Subscription(SignalQueue& queue) : queue_(queue) {}
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { queue_.Stop(); }

 private:
  SignalQueue& queue_;
};

// The serve task: listens on the configured address and serves until the
// server stops; an error goes into `grpcStartErr`, which is closed at the end.
void serve(ErrorQueue& grpcStartErr, const log::Logger& log, lib::grpcutil::Server& grpcServer,
           const config::ServerConfig& cfg) {
  struct Closer {
    ErrorQueue& queue;
    ~Closer() { queue.Close(); }
  } closer{grpcStartErr};

  const std::string addr = fmt::format("{}:{}", cfg.IP, cfg.Port);
  auto lis = lib::grpcutil::Listen(cfg.Protocol, addr);
  if (!lis) {
    log.Error("failed to listen", log::NamedError(lis.error()));
    grpcStartErr.Put(errors::Wrapf(lis.error(), "failed to listen"));
    return;
  }
  log.Info(fmt::format("starting GRPC-server at {}", addr));
  auto served = grpcServer.Start();
  if (served) {
    // gRPC takes the listener's connections from here on: a Type=notify unit
    // counts as started. Without NOTIFY_SOCKET (not run by systemd) this does
    // nothing.
    ::sd_notify(0, "READY=1");
    served = grpcServer.Serve(*lis);
  }
  if (!served) {
    log.Error("failed to serve", log::NamedError(served.error()));
    grpcStartErr.Put(served.error());
  }
}

// Waits until `interrupt` or `hangup` holds a signal or `grpcStartErr` an
// error (a termination signal comes before a hangup), giving freed memory
// back to the system every kMemoryReturnInterval meanwhile.
std::variant<Signal, errors::Error> waitForSignalOrError(SignalQueue& interrupt,
                                                         SignalQueue& hangup,
                                                         ErrorQueue& grpcStartErr) {
  constexpr int kReturnMemoryMillis =
      std::chrono::duration_cast<std::chrono::milliseconds>(kMemoryReturnInterval).count();
  pollfd fds[] = {
      {interrupt.fd(), POLLIN, 0}, {hangup.fd(), POLLIN, 0}, {grpcStartErr.fd(), POLLIN, 0}};
  nfds_t watched = 3;
  for (;;) {
    const int woken = ::poll(fds, watched, kReturnMemoryMillis);
    if (woken < 0) continue;  // EINTR: a signal was just queued
    if (woken == 0) {
      // What a burst of calls freed goes back to the system within a while.
      ReturnFreeMemory();
      continue;
    }
    if ((fds[0].revents & POLLIN) != 0) {
      if (auto sig = interrupt.TryReceive()) return *sig;
    }
    if ((fds[1].revents & POLLIN) != 0) {
      if (auto sig = hangup.TryReceive()) return *sig;
    }
    if (watched == 3 && (fds[2].revents & POLLIN) != 0) {
      if (auto err = grpcStartErr.Take()) return *err;
      // Closed without an error: serving ended without a stop being asked
      // for, which a server never does; keep waiting for a signal.
      watched = 2;
    }
  }
}

// Opens the log file and the audit file anew under their paths, after a
// rotation renamed them. A file that cannot be reopened keeps being written
// and its failure is logged; success is logged only when both were reopened.
void reopenFiles(const log::Logger& log, audit::Trail* trail) {
  bool reopenedAll = true;
  if (auto reopened = log.Reopen(); !reopened) {
    log.Error("failed to reopen the log file", log::NamedError(reopened.error()));
    reopenedAll = false;
  }
  if (trail != nullptr) {
    if (auto reopened = trail->Reopen(); !reopened) {
      log.Error("failed to reopen the audit file", log::NamedError(reopened.error()));
      reopenedAll = false;
    }
  }
  if (reopenedAll) log.Info("reopened the log and audit files");
}

// The allow-list of `cfg`, its "ca" rules read against the bundle CAs now on
// disk. Fails with "invalid allow-list: <reason>".
errors::Result<std::shared_ptr<const allow::RuleSet>> buildAllowList(
    const config::AllowConfig& cfg) {
  auto rules = allow::RuleSet::Build(cfg, allow::LoadBundleCAs(file::PathToFileInMTLSDir("")));
  if (!rules) return std::unexpected(errors::Wrapf(rules.error(), "invalid allow-list"));
  return rules;
}

// Re-reads the allow-list from the configuration file at `cfgFile` and hands
// it to `service`; one that cannot be read or built is logged and the one in
// use kept. Logs "reloaded the allow-list" when the old or the new one has
// rules.
void reloadAllowList(const log::Logger& log, const std::string& cfgFile,
                     grpc::KestruneServer& service, std::shared_ptr<const allow::RuleSet>& in_use) {
  constexpr std::string_view kFailed = "failed to reload the allow-list, keeping the one in use";
  auto cfg = config::LoadFile(cfgFile);
  if (!cfg) return log.Error(kFailed, log::NamedError(cfg.error()));
  auto rules = buildAllowList((*cfg)->Allow);
  if (!rules) return log.Error(kFailed, log::NamedError(rules.error()));
  const bool told = !in_use->Empty() || !(*rules)->Empty();
  in_use = std::move(*rules);
  service.SetAllowList(in_use);
  if (told) log.Info("reloaded the allow-list", log::Uint64("rules", in_use->Size()));
}

// The transport NewTLSServerWithFallback chose: mutual TLS once the server
// certificate exists.
metrics::Transport transportOf(const MTLSServerConfig& mtls) {
  struct stat status {};
  return ::stat(mtls.CertPath.c_str(), &status) == 0 ? metrics::Transport::kMutualTLS
                                                     : metrics::Transport::kClearText;
}

// What the daemon accounts its deliveries in: the metrics and their endpoint
// when metrics.address is set, the audit trail when audit.file is set, the
// generations when generations.keep is above 0; and the tree lock that its
// writes and the metrics' reading of the tree share.
struct Observability {
  std::unique_ptr<file::GenerationStore> generations;
  std::unique_ptr<file::TreeLock> tree_lock;
  std::unique_ptr<metrics::Metrics> metrics;
  std::unique_ptr<audit::Trail> trail;
  std::unique_ptr<metrics::Endpoint> endpoint;

  grpc::Accounting accounting() const {
    return {metrics.get(), trail.get(), generations->Keep() > 0 ? generations.get() : nullptr,
            tree_lock.get()};
  }
};

// Opens the audit trail and serves the metrics as configured. Fails with
// "error opening audit file: <cause>" or "error starting metrics server:
// failed to listen on <address>: <reason>".
errors::Result<Observability> startObservability(const log::Logger& log,
                                                 const config::AppConfig& cfg,
                                                 metrics::Transport transport) {
  Observability observability;
  observability.generations =
      std::make_unique<file::GenerationStore>(file::GenerationStoreOpts{.Keep = cfg.Generations.Keep});
  observability.tree_lock = std::make_unique<file::TreeLock>(*observability.generations);
  // What a write cut short by the end of the last run left: a group of files
  // (a certificate and its key) is completed before anything reads the
  // tree; a generation that was being made is dropped.
  if (auto lock = observability.tree_lock->ForWrite(); lock) {
    if (auto completed = lib::file::CompleteInterruptedGroups(std::string(file::PKITreeDir));
        !completed) {
      log.Warn("failed to complete the files of an interrupted write",
               log::NamedError(completed.error()));
    }
    if (cfg.Generations.Keep > 0) observability.generations->Settle();
  } else {
    log.Warn("failed to lock the PKI tree", log::NamedError(lock.error()));
  }
  if (!cfg.Audit.File.empty()) {
    auto trail = audit::Trail::Open(cfg.Audit.File);
    if (!trail) return std::unexpected(errors::Wrapf(trail.error(), "error opening audit file"));
    observability.trail = std::move(*trail);
  }
  if (!cfg.Metrics.Address.empty()) {
    observability.metrics = std::make_unique<metrics::Metrics>(
        restart::Units, std::string(file::PKITreeDir), observability.tree_lock.get());
    observability.metrics->SetTransport(transport);
    auto endpoint = metrics::Endpoint::Serve(cfg.Metrics.Address, *observability.metrics);
    if (!endpoint) {
      log.Error("failed to listen", log::NamedError(endpoint.error()));
      return std::unexpected(errors::Wrapf(endpoint.error(), "error starting metrics server"));
    }
    log.Info(fmt::format("serving metrics at {}", (*endpoint)->Address()));
    observability.endpoint = std::move(*endpoint);
  }
  return observability;
}

}  // namespace

errors::Status StartServer(const log::Logger& log, SignalQueue& interrupt,
                           const std::string& cfgFile) {
  if (auto checked = config::CheckConfig(); !checked) return checked;
  const std::shared_ptr<const config::AppConfig> cfg = config::Config;
  if (auto raised = RaiseOpenFilesLimit(); !raised) {
    log.Warn("failed to raise the open files limit", log::NamedError(raised.error()));
  }
  LimitHeapArenas();

  const MTLSServerConfig mtls{
      .ClientsCACertPath = file::PathToFileInMTLSDir(file::MtlsCABundleName),
      .CertPath = file::PathToFileInMTLSDir(file::MtlsServerCertName),
      .KeyPath = file::PathToFileInMTLSDir(file::MtlsServerKeyName),
  };
  auto allowed = buildAllowList(cfg->Allow);
  if (!allowed) return std::unexpected(allowed.error());
  std::shared_ptr<const allow::RuleSet> allow_list = std::move(*allowed);
  auto observability = startObservability(log, *cfg, transportOf(mtls));
  if (!observability) return std::unexpected(observability.error());
  // Declared before the server so that it outlives it.
  std::unique_ptr<grpc::KestruneServer> service;
  auto grpcServer = NewTLSServerWithFallback(log, mtls);
  if (!grpcServer)
    return std::unexpected(errors::Wrapf(grpcServer.error(), "error starting GRPC server"));

  service = grpc::NewKestruneServer(log, observability->accounting());
  service->SetAllowList(allow_list);
  if (!allow_list->Empty()) {
    log.Info("deliveries are limited by the allow-list", log::Uint64("rules", allow_list->Size()));
  }
  (*grpcServer)->RegisterService(service->HealthService());
  (*grpcServer)->RegisterService(service->KestruneService());
  (*grpcServer)->OnShed([&log](lib::grpcutil::ShedReason reason, size_t count) {
    log.Warn("closed connections to make room", log::Uint64("count", count),
             log::String("reason", std::string(lib::grpcutil::ShedReasonText(reason))));
  });

  ErrorQueue grpcStartErr;
  if (grpcStartErr.fd() < 0) {
    return std::unexpected(errors::Wrapf(errors::Errorf("eventfd: {}", errors::ErrnoText(errno)),
                                         "error starting GRPC server"));
  }
  log.Debug("wait for interrupt");
  if (auto subscribed = interrupt.Notify({SIGINT, SIGTERM}); !subscribed) {
    return std::unexpected(errors::Wrapf(subscribed.error(), "error starting GRPC server"));
  }
  Subscription subscription(interrupt);
  SignalQueue hangup;
  if (auto subscribed = hangup.Notify({SIGHUP}); !subscribed) {
    return std::unexpected(errors::Wrapf(subscribed.error(), "error starting GRPC server"));
  }
  std::thread serveTask(serve, std::ref(grpcStartErr), std::cref(log), std::ref(**grpcServer),
                        std::cref(cfg->Server));

  auto woken = waitForSignalOrError(interrupt, hangup, grpcStartErr);
  for (; std::holds_alternative<Signal>(woken) && std::get<Signal>(woken).Number == SIGHUP;
       woken = waitForSignalOrError(interrupt, hangup, grpcStartErr)) {
    reopenFiles(log, observability->trail.get());
    if (!cfgFile.empty()) reloadAllowList(log, cfgFile, *service, allow_list);
  }
  // A hangup from here on is queued and ignored: it must not end the process.
  if (auto* err = std::get_if<errors::Error>(&woken)) {
    log.Error("error starting GRPC server", log::NamedError(*err));
    serveTask.join();
    return std::unexpected(errors::Wrapf(*err, "error starting GRPC server"));
  }

  log.Debug("got a signal", log::Stringer("sig", std::get<Signal>(woken)));
  ::sd_notify(0, "STOPPING=1");
  lib::grpcutil::Server& server = **grpcServer;
  std::promise<void> stoppedPromise;
  std::future<void> stopped = stoppedPromise.get_future();
  std::thread gracefulStopTask([&server, stoppedPromise = std::move(stoppedPromise)]() mutable {
    server.GracefulStop();
    stoppedPromise.set_value();
  });

  if (stopped.wait_for(kGracefulStopTimeout) == std::future_status::ready) {
    log.Debug("GRPC-server has been stopped");
    gracefulStopTask.join();
  } else {
    log.Debug("force stop GRPC-server");
    server.Stop();
    // Handlers that are still running (a hung systemctl, say) keep the
    // graceful stop waiting; neither is waited for. The server and the
    // service they use must then outlive this function: they are left to the
    // end of the process on purpose.
    gracefulStopTask.detach();
    (void)grpcServer->release();
    (void)service.release();
    (void)observability->metrics.release();
    (void)observability->trail.release();
    (void)observability->endpoint.release();
    (void)observability->generations.release();
    (void)observability->tree_lock.release();
  }
  serveTask.join();
  return {};
}

}  // namespace kestrune::app
