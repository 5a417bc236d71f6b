#include "lib/pkg/grpcutil/server.h"

#include <dirent.h>
#include <fcntl.h>
#include <grpc/grpc.h>
#include <grpcpp/resource_quota.h>
#include <grpcpp/support/server_interceptor.h>
#include <netinet/in.h>
#include <malloc.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <initializer_list>
#include <optional>
#include <utility>

#include "lib/pkg/grpcutil/internal/connection_table.h"
#include "lib/pkg/grpcutil/internal/handshake_gate.h"
#include "lib/pkg/grpcutil/internal/waiting_room.h"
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

// The most connections handed to gRPC at once when the open-files limit sets
// the number: gRPC holds about 14 KiB for an idle clear-text connection, and
// some more with TLS.
constexpr size_t kMostConnections = 4096;

// A burst of connections closed to make room ends after this long without
// another; one that goes on is reported this often all the same.
constexpr std::chrono::seconds kShedQuiet{1};
constexpr std::chrono::minutes kShedLongest{1};

// The number of descriptors the process has open; a generous guess when
// /proc cannot tell.
size_t openDescriptors() {
  constexpr size_t kGuess = 64;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return kGuess;
  size_t count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count - 1;  // the directory's own
}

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

// The process's resident memory; nullopt when it cannot be read.
std::optional<size_t> residentBytes() {
  const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char text[128];
  const ssize_t got = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (got <= 0) return std::nullopt;
  text[got] = '\0';
  unsigned long size_pages = 0;
  unsigned long resident_pages = 0;
  if (std::sscanf(text, "%lu %lu", &size_pages, &resident_pages) != 2) return std::nullopt;
  return resident_pages * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

// The memory the process has taken from the allocator and not given back
// (whatever the allocator keeps for later use aside). Walks every arena:
// costly on a large heap.
size_t heapInUse() {
  const struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
}

// Tells whether the process holds more than `ceiling` of memory in use,
// cheaply: the resident size first; the allocator's own count, which walks
// every arena under its lock (a tenth of a second and more on a fragmented
// heap), only when the resident size is above, and at most a tenth of the
// time.
class MemoryWatch {
 public:
  explicit MemoryWatch(size_t ceiling) : ceiling_(ceiling) {}

  bool Above() {
    if (ceiling_ == 0) return false;
    // What is in use has been touched and is resident (a control-plane node
    // runs without swap): below the ceiling resident, below it in use.
    const std::optional<size_t> resident = residentBytes();
    if (resident && *resident <= ceiling_) {
      above_ = false;
      return false;
    }
    const Clock::time_point start = Clock::now();
    if (start < next_count_) return above_;
    above_ = heapInUse() > ceiling_;
    next_count_ = start + 10 * (Clock::now() - start);
    return above_;
  }

 private:
  const size_t ceiling_;
  bool above_ = false;            // at the last count
  Clock::time_point next_count_;  // not before
};

}  // namespace

// Counts a call as running from the moment the server takes it up until it
// is done with it, through an interceptor of every call that changes nothing
// in it.
class Server::RunningCalls {
 public:
  // A factory of the interceptors that count calls here.
  std::unique_ptr<::grpc::experimental::ServerInterceptorFactoryInterface> Counter() {
    return std::make_unique<CounterFactory>(*this);
  }

  // Returns once no call runs.
  void WaitUntilNone() {
    std::unique_lock lock(mu_);
    none_.wait(lock, [this] { return count_ == 0; });
  }

 private:
  class Counted : public ::grpc::experimental::Interceptor {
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

  class CounterFactory : public ::grpc::experimental::ServerInterceptorFactoryInterface {
   public:
    explicit CounterFactory(RunningCalls& calls) : calls_(calls) {}
    ::grpc::experimental::Interceptor* CreateServerInterceptor(
        ::grpc::experimental::ServerRpcInfo* /*info*/) override {
      return new Counted(calls_);
    }

   private:
    RunningCalls& calls_;
  };

  void begin() {
    std::lock_guard lock(mu_);
    ++count_;
  }
  void end() {
    std::lock_guard lock(mu_);
    if (--count_ == 0) none_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable none_;
  size_t count_ = 0;
};

struct Server::Intake {
  explicit Intake(size_t memory_ceiling) : memory(memory_ceiling) {}

  std::unique_ptr<WaitingRoom> room;
  std::unique_ptr<HandshakeGate> gate;  // none without a handshake rate
  std::unique_ptr<ConnectionTable> table;
  SheddingTally shedding{kShedQuiet, kShedLongest};
  MemoryWatch memory;
};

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
           millisUntil(now, {intake.room->NextExpiry(), resume, intake.shedding.NextReport(),
                             tick, turn}));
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

size_t Server::waitingCapacity() const {
  if (limits_.waiting > 0) return limits_.waiting;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return kMostWaiting;
  }
  return std::min<size_t>(limit.rlim_cur / 4, kMostWaiting);
}

ConnectionCaps Server::connectionCaps(size_t waiting) const {
  size_t total = limits_.connections;
  if (total == 0) {
    total = kMostConnections;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
      const size_t spoken_for = openDescriptors() + waiting + limits_.reserved_descriptors;
      const size_t left = limit.rlim_cur > spoken_for ? limit.rlim_cur - spoken_for : 0;
      // gRPC's descriptor and the table's duplicate.
      total = std::clamp<size_t>(left / 2, 1, kMostConnections);
    }
  }
  const size_t per_address =
      limits_.per_address > 0 ? limits_.per_address : std::max<size_t>(total / 4, 1);
  return {.per_address = per_address, .total = total};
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
