// What the grpc package keeps to itself: the restart of the sibling units
// (one pass at a time) and how its handlers tell a client's cancellation.
// Its sources and its tests include this header; other packages use server.h.
#pragma once

#include <grpcpp/server_context.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "internal/pkg/audit/audit.h"
#include "internal/pkg/file/pkitree.h"
#include "log/pkg/log/log.h"
#include "pkg/kestrune/kestrune.pb.h"

namespace kestrune::grpc {

// Restarts every unit of masterGRPCServers in order, logging "restarted <unit>"
// at info or "failed to restart <unit>" at error with the cause; a failure
// stops nothing. Returns each unit's outcome, in order.
std::vector<audit::Restart> restartGRPCServers(const log::Logger& log);

// One restart pass over the units, logging through `log`; returns each
// unit's outcome, in order. restartGRPCServers in the daemon.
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

// True when the client has cancelled the call. The framework also reports a
// call whose deadline has passed as cancelled; that is not the client's
// cancellation and does not count.
bool clientCancelled(const ::grpc::ServerContextBase& context);

}  // namespace kestrune::grpc
