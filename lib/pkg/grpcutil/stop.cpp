// How a server stops: gracefully, once the running calls have ended, or at
// once.
#include <grpc/grpc.h>
#include <unistd.h>

#include <cstdint>

#include "lib/pkg/grpcutil/internal/running_calls.h"
#include "lib/pkg/grpcutil/server.h"

namespace kestrune::lib::grpcutil {

bool Server::stopRequested() {
  std::lock_guard lock(mu_);
  return stopping_;
}

void Server::requestStop() {
  stopping_ = true;
  if (wake_fd_ >= 0) {
    const uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
  }
}

void Server::GracefulStop() {
  ::grpc::Server* server = nullptr;
  {
    std::lock_guard lock(mu_);
    requestStop();
    server = server_.get();
  }
  if (server == nullptr) return;
  // gRPC's own graceful stop sends every connection a GOAWAY and a ping, and
  // closes an idle connection only once its client has answered the ping; an
  // idle gRPC client reads its connection only every few seconds. From the
  // start of the shutdown gRPC takes up no new call (one it had already
  // matched to a worker is counted the moment the worker picks it up), so
  // once none runs, closing every connection at once loses nothing.
  grpc_completion_queue* shut_down = grpc_completion_queue_create_for_next(nullptr);
  grpc_server_shutdown_and_notify(server->c_server(), shut_down, nullptr);
  running_calls_->WaitUntilNone();
  grpc_server_cancel_all_calls(server->c_server());
  server->Shutdown();
  // The shutdown is complete: its notification is in the queue.
  grpc_completion_queue_shutdown(shut_down);
  while (grpc_completion_queue_next(shut_down, gpr_inf_future(GPR_CLOCK_MONOTONIC), nullptr).type !=
         GRPC_QUEUE_SHUTDOWN) {
  }
  grpc_completion_queue_destroy(shut_down);
}

void Server::Stop() {
  ::grpc::Server* server = nullptr;
  {
    std::lock_guard lock(mu_);
    requestStop();
    server = server_.get();
  }
  // Cancelling disconnects every connection as well; unlike a shutdown with a
  // deadline it does not wait for the handlers of the cancelled calls.
  if (server != nullptr) grpc_server_cancel_all_calls(server->c_server());
}

}  // namespace kestrune::lib::grpcutil
