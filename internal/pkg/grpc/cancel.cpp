#include "internal/pkg/grpc/cancel.h"

#include <chrono>

namespace kestrune::grpc {

bool clientCancelled(const ::grpc::ServerContext& context) {
  return context.IsCancelled() && context.deadline() > std::chrono::system_clock::now();
}

}  // namespace kestrune::grpc
