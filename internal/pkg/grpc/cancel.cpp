/*
 * Tells a client's cancellation from an expired deadline by checking that the deadline still lies
 * ahead.
 */
#include <chrono>

#include "internal/pkg/grpc/server_internal.h"

namespace kestrune::grpc {

bool clientCancelled(const ::grpc::ServerContextBase& context) {
  return context.IsCancelled() && context.deadline() > std::chrono::system_clock::now();
}

}  // namespace kestrune::grpc
