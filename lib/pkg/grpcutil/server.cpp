#include "lib/pkg/grpcutil/server.h"

#include <grpc/grpc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>

namespace kestrune::lib::grpcutil {
namespace {

// The largest header list a peer may send, as HTTP/2 servers commonly allow
// (gRPC's own default is much smaller).
constexpr int kMaxHeaderListSize = 16 << 20;

// Accept failures that concern one connection or a passing shortage, after
// which accepting goes on (accept(2) passes pending network errors on).
bool isTemporaryAcceptError(int errnum) {
  switch (errnum) {
    case EINTR:
    case ECONNABORTED:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case EPERM:
    case EPROTO:
    case ENOPROTOOPT:
    case ENETDOWN:
    case ENETUNREACH:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENONET:
    case EOPNOTSUPP:
    case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

}  // namespace

Server::Server(std::shared_ptr<::grpc::ServerCredentials> credentials,
               std::vector<ServerOption> options)
    : credentials_(std::move(credentials)), options_(std::move(options)) {}

Server::~Server() = default;

void Server::RegisterService(::grpc::Service* service) { services_.push_back(service); }

errors::Status Server::Serve(const Listener& listener) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return {};
    if (serving_) return std::unexpected(errors::Error("grpc: the server is already serving"));
    serving_ = true;

    ::grpc::ServerBuilder builder;
    builder.AddChannelArgument(GRPC_ARG_MAX_METADATA_SIZE, kMaxHeaderListSize);
    for (const ServerOption& option : options_) option(builder);
    acceptor_ = builder.experimental().AddExternalConnectionAcceptor(
        ::grpc::ServerBuilder::experimental_type::ExternalConnectionType::FROM_FD, credentials_);
    for (::grpc::Service* service : services_) builder.RegisterService(service);
    server_ = builder.BuildAndStart();
    if (!server_) return std::unexpected(errors::Error("grpc: the server failed to start"));
    listen_fd_ = listener.fd();
  }
  errors::Status status = acceptLoop(listener);
  std::lock_guard lock(mu_);
  listen_fd_ = -1;
  return status;
}

errors::Status Server::acceptLoop(const Listener& listener) {
  constexpr std::chrono::milliseconds kFirstPause{5};
  constexpr std::chrono::milliseconds kLongestPause{1000};
  std::chrono::milliseconds pause{0};
  for (;;) {
    const int fd = ::accept4(listener.fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    const int errnum = errno;
    if (fd >= 0) {
      pause = std::chrono::milliseconds{0};
      handOver(listener, fd);
      continue;
    }
    std::unique_lock lock(mu_);
    if (stopping_) return {};
    if (!isTemporaryAcceptError(errnum)) {
      return std::unexpected(errors::Error::FromErrno(
          "accept", fmt::format("{} {}: accept4", listener.network(), listener.Address()), errnum));
    }
    if (errnum == EINTR) continue;
    pause = std::clamp(pause * 2, kFirstPause, kLongestPause);
    if (stop_cv_.wait_for(lock, pause, [this] { return stopping_; })) return {};
  }
}

void Server::handOver(const Listener& listener, int fd) {
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  std::lock_guard lock(mu_);
  if (stopping_) {
    // The server no longer takes connections and would leave this one open.
    ::close(fd);
    return;
  }
  ::grpc::experimental::ExternalConnectionAcceptor::NewConnectionParameters params;
  params.listener_fd = listener.fd();
  params.fd = fd;
  acceptor_->HandleNewConnection(&params);
}

void Server::requestStop() {
  stopping_ = true;
  // Wakes an accept in progress; the owner closes the descriptor itself.
  if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
  stop_cv_.notify_all();
}

void Server::GracefulStop() {
  ::grpc::Server* server = nullptr;
  {
    std::lock_guard lock(mu_);
    requestStop();
    server = server_.get();
  }
  if (server != nullptr) server->Shutdown();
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
