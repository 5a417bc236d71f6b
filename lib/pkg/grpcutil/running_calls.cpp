/*
 * Counts server calls in progress: gRPC has the factory make a Counted for each call, which counts
 * up when constructed and down when destroyed, and WaitUntilNone blocks while the count is above
 * zero.
 */
#include "lib/pkg/grpcutil/internal/running_calls.h"

namespace kestrune::lib::grpcutil {

class RunningCalls::Counted : public ::grpc::experimental::Interceptor {
 public:
  explicit Counted(RunningCalls& calls) : calls_(calls) { calls_.begin(); }
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;
  ~Counted() override { calls_.end(); }
  void Intercept(::grpc::experimental::InterceptorBatchMethods* methods) override {
    methods->Proceed();
  }

 private:
  RunningCalls& calls_;
};

class RunningCalls::CounterFactory
    : public ::grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  explicit CounterFactory(RunningCalls& calls) : calls_(calls) {}
  ::grpc::experimental::Interceptor* CreateServerInterceptor(
      ::grpc::experimental::ServerRpcInfo* /*info*/) override {
    // gRPC owns the interceptor and deletes it when the call is over, which is what counts the
    // call down.
    return new Counted(calls_);
  }

 private:
  RunningCalls& calls_;
};

std::unique_ptr<::grpc::experimental::ServerInterceptorFactoryInterface> RunningCalls::Counter() {
  return std::make_unique<CounterFactory>(*this);
}

void RunningCalls::WaitUntilNone() {
  std::unique_lock lock(mu_);
  none_.wait(lock, [this] { return count_ == 0; });
}

void RunningCalls::begin() {
  std::lock_guard lock(mu_);
  ++count_;
}

void RunningCalls::end() {
  std::lock_guard lock(mu_);
  // Notifying under the lock keeps a waiter from returning, and perhaps destroying this object,
  // before notify_all is done.
  if (--count_ == 0) none_.notify_all();
}

}  // namespace kestrune::lib::grpcutil
