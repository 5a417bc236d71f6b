// The calls a server is running, counted so that a graceful stop can wait
// for them.
#pragma once

#include <grpcpp/support/server_interceptor.h>

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

namespace kestrune::lib::grpcutil {

// Counts a call as running from the moment the server takes it up until it
// is done with it, through an interceptor of every call that changes nothing
// in it.
class RunningCalls {
 public:
  RunningCalls() = default;
  RunningCalls(const RunningCalls&) = delete;
  RunningCalls& operator=(const RunningCalls&) = delete;

  // A factory of the interceptors that count calls here.
  std::unique_ptr<::grpc::experimental::ServerInterceptorFactoryInterface> Counter();

  // Returns once no call runs.
  void WaitUntilNone();

 private:
  // The interceptor of one call: counts it while it lives.
  class Counted;
  // Makes a Counted for every call.
  class CounterFactory;

  // Counts one call more.
  void begin();
  // Counts one call less, and tells the waiters when none is left.
  void end();

  std::mutex mu_;
  std::condition_variable none_;
  size_t count_ = 0;
};

}  // namespace kestrune::lib::grpcutil
