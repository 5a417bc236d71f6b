// The restart of the sibling units that serve RPC with the node's mTLS
// material: one pass over them at a time, in a process and, under an flock(2)
// of the mTLS directory, across processes (the daemon's deliveries and
// kestrunectl's rollbacks).
#pragma once

#include <array>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "internal/pkg/audit/audit.h"
#include "log/pkg/log/log.h"

namespace kestrune::restart {

// The systemd units restarted, in this order, after a delivery that carried
// mTLS material.
inline constexpr std::array<std::string_view, 3> Units = {
    "zv-master-adm.service",
    "zv-master-health.service",
    "zv-registry-adm.service",
};

// Restarts every unit of Units in order under an flock(2) of the mTLS
// directory, logging "restarted <unit>" at info or "failed to restart <unit>"
// at error with the cause; a failure stops nothing, nor does a lock that
// cannot be had (logged at warn "restarting without the restart lock").
// Returns each unit's outcome, in order.
std::vector<audit::Restart> RestartUnits(const log::Logger& log);

// One restart pass over the units, logging through `log`; returns each
// unit's outcome, in order. RestartUnits in the daemon.
using RestartPass = std::function<std::vector<audit::Restart>(const log::Logger& log)>;

// Runs restart passes one at a time, so that no two restarts of a unit ever
// overlap. Calls that ask while a pass runs share the next one, which starts
// once the running one has ended.
class Restarter {
 public:
  explicit Restarter(RestartPass pass);

  // Blocks until a pass that started after this call has ended; returns that
  // pass's outcomes. The pass runs on the thread of one of the calls it
  // serves and logs through that call's `call_log`.
  std::vector<audit::Restart> RestartAfterWrite(const log::Logger& call_log);

 private:
  struct Pass {
    bool done = false;
    std::vector<audit::Restart> outcomes{};
  };

  const RestartPass pass_;
  std::mutex mu_;
  std::condition_variable ended_;
  bool running_ = false;        // a pass runs now
  std::shared_ptr<Pass> next_;  // not started yet; shared by the calls waiting for it
};

}  // namespace kestrune::restart
