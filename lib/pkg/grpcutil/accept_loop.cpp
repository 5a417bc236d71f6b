// A server's accept loop: connections taken in, held until their opening has
// arrived (and, over TLS, their turn has come), tracked and handed to gRPC;
// load shed under memory pressure.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <initializer_list>
#include <optional>
#include <utility>

#include "lib/pkg/grpcutil/internal/connection_table.h"
#include "lib/pkg/grpcutil/internal/handshake_gate.h"
#include "lib/pkg/grpcutil/internal/memory_watch.h"
#include "lib/pkg/grpcutil/internal/waiting_room.h"
#include "lib/pkg/grpcutil/server.h"

namespace kestrune::lib::grpcutil {
namespace {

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

// A burst of connections closed to make room ends after this long without
// another; one that goes on is reported this often all the same.
constexpr std::chrono::seconds kShedQuiet{1};
constexpr std::chrono::minutes kShedLongest{1};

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

// How often the accept loop looks at the process's memory while connections
// are open.
constexpr milliseconds kPressureTick{50};

}  // namespace

struct Server::Intake {
  explicit Intake(size_t memory_ceiling) : memory(memory_ceiling) {}

  std::unique_ptr<WaitingRoom> room;
  std::unique_ptr<HandshakeGate> gate;  // none without a handshake rate
  std::unique_ptr<ConnectionTable> table;
  SheddingTally shedding{kShedQuiet, kShedLongest};
  MemoryWatch memory;
};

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
  Intake intake(limits_.memory_ceiling);
  const size_t waiting = waitingCapacity();
  auto room = WaitingRoom::New(waiting, limits_.handshake_timeout);
  if (!room) return std::unexpected(room.error());
  intake.room = std::move(*room);
  auto table = ConnectionTable::New(connectionCaps(waiting));
  if (!table) return std::unexpected(table.error());
  intake.table = std::move(*table);
  if (limits_.handshake_rate > 0) {
    intake.gate = std::make_unique<HandshakeGate>(
        HandshakeGateLimits{.rate = limits_.handshake_rate,
                            .burst = limits_.handshake_burst,
                            .queued_per_address = limits_.handshakes_queued_per_address,
                            .queued = waiting,
                            .patience = limits_.handshake_timeout},
        Clock::now());
  }

  milliseconds pause{0};
  std::optional<Clock::time_point> resume;  // set while accepting pauses
  for (;;) {
    const Clock::time_point now = Clock::now();
    if (resume && now >= *resume) resume.reset();
    pollfd fds[] = {{wake_fd_, POLLIN, 0},
                    {intake.room->fd(), POLLIN, 0},
                    {intake.table->fd(), POLLIN, 0},
                    {listener.fd(), POLLIN, 0}};
    // Under memory pressure no connection is taken in or handed over, and
    // those that bring the calls in fast are closed.
    const bool pressed = intake.memory.Above();
    if (pressed) {
      fds[1].events = 0;
      intake.shedding.Add(ShedReason::kMemoryPressure, intake.table->ResetBusy(limits_.busy_rate),
                          now);
    }
    std::optional<Clock::time_point> tick;
    // While pressed, also when no connection is left: only the tick ends it.
    if (pressed || (limits_.memory_ceiling > 0 && intake.table->size() > 0)) {
      tick = now + kPressureTick;
    }
    const nfds_t watched = resume || pressed ? 3 : 4;
    const std::optional<Clock::time_point> turn =
        intake.gate && !pressed ? intake.gate->NextWake() : std::nullopt;
    ::poll(fds, watched,
           millisUntil(
               now, {intake.room->NextExpiry(), resume, intake.shedding.NextReport(), tick, turn}));
    if (stopRequested()) {
      intake.shedding.Report(Clock::time_point::max(), shed_observer_);
      return {};
    }
    // Connections that ended make room before new ones are counted.
    if (fds[2].revents != 0) intake.table->Reap();
    if (watched == 4 && fds[3].revents != 0) {
      auto accepted = acceptBatch(listener, intake, pause);
      if (!accepted) return std::unexpected(accepted.error());
      pause = *accepted;
      if (pause > milliseconds{0}) resume = Clock::now() + pause;
    }
    if (!pressed) {
      for (const int fd : intake.room->TakeReady(Clock::now())) admit(listener, intake, fd);
      if (intake.gate) {
        for (const int fd : intake.gate->TakeTurns(Clock::now())) handOver(listener, intake, fd);
        intake.shedding.Add(ShedReason::kHandshakeTurns, intake.gate->TakeClosed(), Clock::now());
      }
    }
    intake.shedding.Add(ShedReason::kWaitingRoomFull, intake.room->TakeEvictions(), Clock::now());
    intake.shedding.Report(Clock::now(), shed_observer_);
  }
}

errors::Result<milliseconds> Server::acceptBatch(const Listener& listener, Intake& intake,
                                                 milliseconds last_pause) {
  constexpr milliseconds kFirstPause{5};
  constexpr milliseconds kLongestPause{1000};
  for (int i = 0; i < kAcceptBatch; ++i) {
    const int fd = ::accept4(listener.fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      if (const auto ready = intake.room->Admit(fd, Clock::now())) {
        admit(listener, intake, *ready);
      }
      continue;
    }
    const int errnum = errno;
    if (errnum == EAGAIN || errnum == EWOULDBLOCK) break;
    if (errnum == EINTR) continue;
    // Out of descriptors: the connection that waited longest gives its own
    // up, or else the one idle longest.
    if ((errnum == EMFILE || errnum == ENFILE) &&
        (intake.room->EvictOldest() || intake.table->CloseLongestIdle(1) == 1)) {
      intake.shedding.Add(ShedReason::kOutOfDescriptors, 1, Clock::now());
      continue;
    }
    if (!isTemporaryAcceptError(errnum)) {
      return std::unexpected(errors::Error::FromErrno(
          "accept", fmt::format("{} {}: accept4", listener.network(), listener.Address()), errnum));
    }
    return std::clamp(last_pause * 2, kFirstPause, kLongestPause);
  }
  return milliseconds{0};
}
void Server::admit(const Listener& listener, Intake& intake, int fd) {
  if (!intake.gate) {
    handOver(listener, intake, fd);
    return;
  }
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) {
    ::close(fd);  // the client has already left
    return;
  }
  intake.gate->Offer(fd, AddressKey(peer), Clock::now());
}

void Server::handOver(const Listener& listener, Intake& intake, int fd) {
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  std::lock_guard lock(mu_);
  if (stopping_) {
    // The server no longer takes connections and would leave this one open.
    ::close(fd);
    return;
  }
  // Tracked before gRPC has it: gRPC may close it, and the number be reused,
  // at any time after.
  const ConnectionTable::Admission admission = intake.table->Track(fd);
  const Clock::time_point now = Clock::now();
  intake.shedding.Add(ShedReason::kAddressLimit, admission.closed_for_address, now);
  intake.shedding.Add(ShedReason::kConnectionLimit, admission.closed_for_total, now);
  intake.shedding.Add(ShedReason::kOutOfDescriptors, admission.closed_for_descriptors, now);
  if (admission.outcome != ConnectionTable::Outcome::kTracked) {
    ::close(fd);
    if (admission.outcome == ConnectionTable::Outcome::kUntracked) {
      intake.shedding.Add(ShedReason::kOutOfDescriptors, 1, now);
    }
    return;
  }
  ::grpc::experimental::ExternalConnectionAcceptor::NewConnectionParameters params;
  params.listener_fd = listener.fd();
  params.fd = fd;
  acceptor_->HandleNewConnection(&params);
}

}  // namespace kestrune::lib::grpcutil
