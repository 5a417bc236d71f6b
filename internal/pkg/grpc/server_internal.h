// What the grpc package keeps to itself: the thread that inspects a tree
// beside its write, and how its handlers tell a client's cancellation.
// Its sources and its tests include this header; other packages use server.h.
#pragma once

#include <grpcpp/server_context.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <stop_token>
#include <thread>
#include <type_traits>

#include "internal/pkg/file/pkitree.h"
#include "pkg/kestrune/kestrune.pb.h"

namespace kestrune::grpc {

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
