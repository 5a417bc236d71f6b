// What the grpc package keeps to itself: the restart of the sibling units
// (one pass at a time), the thread that inspects a tree beside its write,
// and how its handlers tell a client's cancellation.
// Its sources and its tests include this header; other packages use server.h.
#pragma once

#include <grpcpp/server_context.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <type_traits>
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

// One thread that runs jobs beside the caller's own work, one at a time, in
// the order given.
class SideWorker {
 public:
  SideWorker();
  SideWorker(const SideWorker&) = delete;
  SideWorker& operator=(const SideWorker&) = delete;
  // Runs the jobs given and not run yet, then ends the thread.
  ~SideWorker() = default;

  // Runs `job` on the worker's thread; the future holds its result once it
  // has run.
  template <class Job>
  std::future<std::invoke_result_t<Job&>> Run(Job job) {
    std::packaged_task<std::invoke_result_t<Job&>()> task(std::move(job));
    auto result = task.get_future();
    submit(std::move(task));
    return result;
  }

 private:
  void submit(std::move_only_function<void()> job);
  void loop(const std::stop_token& stop);

  std::mutex mu_;
  std::condition_variable_any ready_;
  std::deque<std::move_only_function<void()>> jobs_;  // guarded by mu_
  std::jthread thread_;  // last: it starts once the rest is built, and stops first
};

// True when the client has cancelled the call. The framework also reports a
// call whose deadline has passed as cancelled; that is not the client's
// cancellation and does not count.
bool clientCancelled(const ::grpc::ServerContextBase& context);

}  // namespace kestrune::grpc
