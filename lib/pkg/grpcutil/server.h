// An RPC server on a listener of its owner's: gRPC over HTTP/2 with fixed
// transport credentials, serving registered services until it is stopped.
#pragma once

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "lib/pkg/errors/errors.h"
#include "lib/pkg/grpcutil/listener.h"

namespace kestrune::lib::grpcutil {

// A further setting of a server, applied to its builder in the given order.
using ServerOption = std::function<void(::grpc::ServerBuilder&)>;

class Server {
 public:
  // A server whose connections use `credentials`, with `options` applied
  // after the server's own settings.
  Server(std::shared_ptr<::grpc::ServerCredentials> credentials, std::vector<ServerOption> options);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  // Stops the server if it still runs and waits for every running handler.
  ~Server();

  // Registers `service`, which must outlive the server. Only before Serve.
  void RegisterService(::grpc::Service* service);

  // Starts the server and hands it every connection accepted on `listener`
  // until GracefulStop or Stop is called; returns nothing then (at once when a
  // stop came first). Temporary accept failures are retried after a pause.
  // Fails when the server cannot start, when called a second time, or when
  // accepting fails for good ("accept tcp [::]:63200: accept4: ...").
  errors::Status Serve(const Listener& listener);

  // Stops accepting, lets the calls already running finish, then closes every
  // connection; returns when all of that is done.
  void GracefulStop();

  // Stops accepting, cancels every running call and closes every connection at
  // once; returns without waiting for handlers that are still running.
  void Stop();

 private:
  errors::Status acceptLoop(const Listener& listener);
  void handOver(const Listener& listener, int fd);
  // Marks the server as stopping and wakes the accept loop.
  void requestStop();

  const std::shared_ptr<::grpc::ServerCredentials> credentials_;
  const std::vector<ServerOption> options_;
  std::vector<::grpc::Service*> services_;

  std::mutex mu_;
  std::condition_variable stop_cv_;
  bool serving_ = false;  // Serve was called
  bool stopping_ = false;
  int listen_fd_ = -1;  // the descriptor Serve accepts on, while it does
  std::unique_ptr<::grpc::experimental::ExternalConnectionAcceptor> acceptor_;
  std::unique_ptr<::grpc::Server> server_;
};

}  // namespace kestrune::lib::grpcutil
