#include "lib/pkg/grpcutil/server.h"

#include <grpc/grpc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <initializer_list>
#include <optional>
#include <utility>

#include "lib/pkg/grpcutil/request_budget.h"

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

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How many connections the accept loop takes in before it turns to the
// connections in the waiting room that have news, so that a flood of new
// connections does not hold up the hand-over of those that spoke.
constexpr int kAcceptBatch = 64;

// The most connections a waiting room holds when the open-files limit sets its
// capacity (a quarter of the limit).
constexpr size_t kMostWaiting = 1024;

// Milliseconds from `now` to the earliest of `times`, rounded up; -1 (no
// bound) when there is none.
int millisUntil(Clock::time_point now,
                std::initializer_list<std::optional<Clock::time_point>> times) {
  std::optional<Clock::time_point> earliest;
  for (const auto& time : times) {
    if (time && (!earliest || *time < *earliest)) earliest = time;
  }
  if (!earliest) return -1;
  return static_cast<int>(
      std::chrono::ceil<milliseconds>(std::max(*earliest - now, Clock::duration{0})).count());
}

}  // namespace

Server::Server(std::shared_ptr<::grpc::ServerCredentials> credentials,
               std::vector<ServerOption> options, ConnectionLimits limits)
    : credentials_(std::move(credentials)), options_(std::move(options)), limits_(limits) {}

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
  builder.AddChannelArgument(GRPC_ARG_SERVER_HANDSHAKE_TIMEOUT_MS,
                             static_cast<int>(limits_.handshake_timeout.count()));
  // Every stream's receive window stays at HTTP/2's 64 KiB until its
  // request is read (a read opens it to the request's size): the probe would
  // widen every window of a fast connection, and a flood of requests that
  // are never read would then be buffered far beyond that.
  builder.AddChannelArgument(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  builder.SetMaxReceiveMessageSize(static_cast<int>(kMaxRequestBytes));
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
    // As in handOver: a stopped acceptor would leave the connection open.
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

errors::Status Server::Serve(const Listener& listener) {
  if (auto started = Start(); !started) return started;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return {};
    if (serving_) return std::unexpected(errors::Error("grpc: the server is already serving"));
    serving_ = true;
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0)
      return std::unexpected(errors::Errorf("eventfd: {}", errors::ErrnoText(errno)));
  }
  errors::Status status = acceptLoop(listener);
  std::lock_guard lock(mu_);
  ::close(std::exchange(wake_fd_, -1));
  return status;
}

errors::Status Server::acceptLoop(const Listener& listener) {
  auto room = WaitingRoom::New(waitingCapacity(), limits_.handshake_timeout);
  if (!room) return std::unexpected(room.error());
  milliseconds pause{0};
  std::optional<Clock::time_point> resume;  // set while accepting pauses
  for (;;) {
    const Clock::time_point now = Clock::now();
    if (resume && now >= *resume) resume.reset();
    pollfd fds[] = {{wake_fd_, POLLIN, 0}, {(*room)->fd(), POLLIN, 0}, {listener.fd(), POLLIN, 0}};
    const nfds_t watched = resume ? 2 : 3;
    ::poll(fds, watched, millisUntil(now, {(*room)->NextExpiry(), resume}));
    if (stopRequested()) return {};
    if (watched == 3 && fds[2].revents != 0) {
      auto accepted = acceptBatch(listener, **room, pause);
      if (!accepted) return std::unexpected(accepted.error());
      pause = *accepted;
      if (pause > milliseconds{0}) resume = Clock::now() + pause;
    }
    for (const int fd : (*room)->TakeReady(Clock::now())) handOver(listener, fd);
  }
}

errors::Result<milliseconds> Server::acceptBatch(const Listener& listener, WaitingRoom& room,
                                                 milliseconds last_pause) {
  constexpr milliseconds kFirstPause{5};
  constexpr milliseconds kLongestPause{1000};
  for (int i = 0; i < kAcceptBatch; ++i) {
    const int fd = ::accept4(listener.fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      if (const auto ready = room.Admit(fd, Clock::now())) handOver(listener, *ready);
      continue;
    }
    const int errnum = errno;
    if (errnum == EAGAIN || errnum == EWOULDBLOCK) break;
    if (errnum == EINTR) continue;
    // Out of descriptors: the connection that waited longest gives its own up.
    if ((errnum == EMFILE || errnum == ENFILE) && room.EvictOldest()) continue;
    if (!isTemporaryAcceptError(errnum)) {
      return std::unexpected(errors::Error::FromErrno(
          "accept", fmt::format("{} {}: accept4", listener.network(), listener.Address()), errnum));
    }
    return std::clamp(last_pause * 2, kFirstPause, kLongestPause);
  }
  return milliseconds{0};
}

size_t Server::waitingCapacity() const {
  if (limits_.waiting > 0) return limits_.waiting;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return kMostWaiting;
  }
  return std::min<size_t>(limit.rlim_cur / 4, kMostWaiting);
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
