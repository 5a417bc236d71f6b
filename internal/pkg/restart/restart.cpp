#include "internal/pkg/restart/restart.h"

#include <fmt/format.h>

#include <string>
#include <utility>

#include "internal/pkg/file/layout.h"
#include "lib/pkg/file/lock.h"
#include "lib/pkg/systemd/systemd.h"

namespace kestrune::restart {

std::vector<audit::Restart> RestartUnits(const log::Logger& log) {
  // One pass at a time across processes too: a rollback by kestrunectl and a
  // delivery by the daemon restart the units under an flock(2) of the mTLS
  // directory, whose files the units serve. Where it cannot be had, the
  // units are restarted all the same.
  const std::string mtls_dir = file::PathToFileInMTLSDir("");
  auto restart_lock = lib::file::FileLock::AcquireExisting(mtls_dir);
  if (!restart_lock) {
    log.Warn("restarting without the restart lock", log::NamedError(restart_lock.error()));
  }
  std::vector<audit::Restart> outcomes;
  for (const std::string_view unit : Units) {
    audit::Restart& outcome = outcomes.emplace_back(audit::Restart{std::string(unit), {}});
    if (auto restarted = lib::systemd::RestartService(outcome.Unit); !restarted) {
      log.Error(fmt::format("failed to restart {}", unit), log::NamedError(restarted.error()));
      outcome.Error = restarted.error().message();
      continue;
    }
    log.Info(fmt::format("restarted {}", unit));
  }
  return outcomes;
}

Restarter::Restarter(RestartPass pass) : pass_(std::move(pass)) {}

std::vector<audit::Restart> Restarter::RestartAfterWrite(const log::Logger& call_log) {
  std::unique_lock lock(mu_);
  // The pass after the one running now (if any) has not started: it follows
  // this call's write.
  if (!next_) next_ = std::make_shared<Pass>();
  const std::shared_ptr<Pass> pass = next_;
  ended_.wait(lock, [&] { return !running_ || pass->done; });
  if (!pass->done) {
    // No pass runs and this call's has not started: run it here, for every
    // call that shares it.
    next_.reset();
    running_ = true;
    lock.unlock();
    std::vector<audit::Restart> outcomes = pass_(call_log);
    lock.lock();
    pass->outcomes = std::move(outcomes);
    pass->done = true;
    running_ = false;
    ended_.notify_all();
  }
  return pass->outcomes;
}

}  // namespace kestrune::restart
