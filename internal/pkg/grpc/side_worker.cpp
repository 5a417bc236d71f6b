#include "internal/pkg/grpc/server_internal.h"

namespace kestrune::grpc {

SideWorker::SideWorker() : thread_([this](const std::stop_token& stop) { loop(stop); }) {}

void SideWorker::submit(std::move_only_function<void()> job) {
  {
    const std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
  }
  ready_.notify_one();
}

void SideWorker::loop(const std::stop_token& stop) {
  std::unique_lock lock(mu_);
  // Asked to stop, the thread still runs every job given before.
  while (ready_.wait(lock, stop, [this] { return !jobs_.empty(); })) {
    std::move_only_function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    lock.lock();
  }
}

}  // namespace kestrune::grpc
