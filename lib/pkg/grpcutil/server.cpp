#include "lib/pkg/grpcutil/server.h"

#include <grpc/grpc.h>
#include <grpcpp/resource_quota.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "lib/pkg/grpcutil/internal/running_calls.h"
#include "lib/pkg/grpcutil/request_budget.h"

namespace kestrune::lib::grpcutil {
namespace {

// The largest header list a peer may send. A real peer sends a few hundred
// bytes; every stream that waits for its call holds its header list.
constexpr int kMaxHeaderListSize = 64 << 10;

// The most streams a connection may have open at once. A peer that delivers
// one tree at a time uses one; every open stream holds a call and its header
// list.
constexpr int kMaxConcurrentStreams = 100;

// The most threads the server runs handlers of synchronous methods on. Calls
// beyond are answered RESOURCE_EXHAUSTED by gRPC; methods on the callback
// API hold no thread while they wait.
constexpr int kMaxSyncThreads = 64;

// The memory gRPC's transport may hold for connections and calls (read
// buffers, HTTP/2 frames, call state). Near the bound it reads in smaller
// pieces and gives back what idle connections hold, so that thousands of
// connections with data waiting cannot swell the process.
constexpr size_t kTransportMemoryBytes = 128 << 20;

}  // namespace

Server::Server(std::shared_ptr<::grpc::ServerCredentials> credentials,
               std::vector<ServerOption> options, ConnectionLimits limits)
    : credentials_(std::move(credentials)),
      options_(std::move(options)),
      limits_(limits),
      running_calls_(std::make_unique<RunningCalls>()) {}

Server::~Server() = default;

void Server::RegisterService(::grpc::Service* service) { services_.push_back(service); }

errors::Status Server::Start() {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return {};
    if (start_) return *start_;
    start_ = build();
    if (!*start_) return *start_;
  }
  // Outside the lock: a stop may come meanwhile.
  errors::Status taken = takesConnections();
  std::lock_guard lock(mu_);
  start_ = taken;
  return taken;
}

errors::Status Server::build() {
  ::grpc::ServerBuilder builder;
  builder.AddChannelArgument(GRPC_ARG_MAX_METADATA_SIZE, kMaxHeaderListSize);
  builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams);
  ::grpc::ResourceQuota quota("kestrune");
  quota.SetMaxThreads(kMaxSyncThreads);
  quota.Resize(kTransportMemoryBytes);
  builder.SetResourceQuota(quota);
  builder.AddChannelArgument(GRPC_ARG_SERVER_HANDSHAKE_TIMEOUT_MS,
                             static_cast<int>(limits_.handshake_timeout.count()));
  // Every stream's receive window stays at HTTP/2's 64 KiB until its
  // request is read (a read opens it to the request's size): the probe would
  // widen every window of a fast connection, and a flood of requests that
  // are never read would then be buffered far beyond that.
  builder.AddChannelArgument(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  builder.SetMaxReceiveMessageSize(static_cast<int>(kMaxRequestBytes));
  builder.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_IDLE_MS,
                             static_cast<int>(limits_.idle_timeout.count()));
  std::vector<std::unique_ptr<::grpc::experimental::ServerInterceptorFactoryInterface>> counters;
  counters.push_back(running_calls_->Counter());
  builder.experimental().SetInterceptorCreators(std::move(counters));
  for (const ServerOption& option : options_) option(builder);
  acceptor_ = builder.experimental().AddExternalConnectionAcceptor(
      ::grpc::ServerBuilder::experimental_type::ExternalConnectionType::FROM_FD, credentials_);
  for (::grpc::Service* service : services_) builder.RegisterService(service);
  server_ = builder.BuildAndStart();
  if (!server_) return std::unexpected(errors::Error("grpc: the server failed to start"));
  return {};
}

errors::Status Server::takesConnections() {
  // gRPC starts the port of an external acceptor without telling whether it
  // could (it cannot when the credentials do not make a TLS context); an
  // acceptor without a port silently drops what it is handed. So it is
  // handed one end of a connection whose other end has already finished
  // sending: gRPC reads the end of it and closes its end, or answers first
  // (the clear-text server sends its settings), within milliseconds and by
  // the handshake timeout at the latest.
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
    return std::unexpected(errors::Errorf("socketpair: {}", errors::ErrnoText(errno)));
  ::shutdown(ends[0], SHUT_WR);
  {
    // A stop may have shut gRPC's server down meanwhile: its acceptor then
    // takes nothing more.
    std::lock_guard lock(mu_);
    if (stopping_) {
      ::close(ends[0]);
      ::close(ends[1]);
      return {};
    }
    ::grpc::experimental::ExternalConnectionAcceptor::NewConnectionParameters params;
    params.fd = ends[1];
    acceptor_->HandleNewConnection(&params);
  }
  pollfd answer = {ends[0], POLLIN, 0};
  const int wait_ms = static_cast<int>(2 * limits_.handshake_timeout.count());
  int ready = 0;
  do {
    ready = ::poll(&answer, 1, wait_ms);
  } while (ready < 0 && errno == EINTR);
  ::close(ends[0]);
  // Without an answer the other end is left open: were gRPC merely late, it
  // would close that descriptor itself.
  if (ready <= 0) return std::unexpected(errors::Error("grpc: the server takes no connections"));
  return {};
}

void Server::OnShed(ShedObserver observer) { shed_observer_ = std::move(observer); }

}  // namespace kestrune::lib::grpcutil
