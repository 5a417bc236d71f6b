// An RPC server on a listener of its owner's: gRPC over HTTP/2 with fixed
// transport credentials, serving registered services until it is stopped.
#pragma once

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "lib/pkg/errors/errors.h"
#include "lib/pkg/grpcutil/listener.h"
#include "lib/pkg/grpcutil/shedding.h"

namespace kestrune::lib::grpcutil {

struct ConnectionCaps;
class RunningCalls;

// A further setting of a server, applied to its builder in the given order.
using ServerOption = std::function<void(::grpc::ServerBuilder&)>;

// The memory_ceiling of ConnectionLimits: 256 MiB; none under
// AddressSanitizer, whose own bookkeeping swells the process.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr size_t kDefaultMemoryCeiling = 0;
#else
inline constexpr size_t kDefaultMemoryCeiling = 256 << 20;
#endif

// Bounds on the connections of a server.
struct ConnectionLimits {
  // How long a new connection may take to send its opening (WaitingRoom),
  // and then again to complete its TLS handshake and HTTP/2 settings in gRPC;
  // a slower one is closed.
  std::chrono::milliseconds handshake_timeout = std::chrono::seconds(10);
  // The most connections waiting for their opening at once; 0: a quarter of
  // the process's soft limit on open files when Serve starts, at most 1024.
  size_t waiting = 0;
  // How long a connection handed to gRPC may go without a call before gRPC
  // closes it (GOAWAY: a gRPC client connects again when it next calls).
  std::chrono::milliseconds idle_timeout = std::chrono::minutes(5);
  // The most connections handed to gRPC at once; 0: as many as the
  // descriptors left when Serve starts allow (two each, after those already
  // open, the waiting room's and `reserved_descriptors`), at most 4096.
  size_t connections = 0;
  // The most of them from one address (AddressKey); 0: a quarter of
  // `connections`.
  size_t per_address = 0;
  // Descriptors kept free of connections for the process's own files (a
  // delivery writes up to 42 files at once).
  size_t reserved_descriptors = 128;
  // Memory in use above which the server sheds load: it hands no new
  // connection to gRPC and resets those receiving data at `busy_rate` bytes a
  // second or more (what they sent and gRPC has not read is dropped), until the process holds less again; 0: no bound. (gRPC
  // makes a call of every stream a client opens, also one reset at once,
  // inside its transport; a client that opens and resets streams as fast as
  // it can piles up calls faster than gRPC ends them, with nothing in gRPC
  // to bound them.) A real peer's load stays far below: the transport and the
  // request budget hold less than 200 MB at their fullest.
  size_t memory_ceiling = kDefaultMemoryCeiling;
  uint64_t busy_rate = 16 << 10;
  // Over TLS, the connections handed to gRPC a second, where each costs the
  // server a handshake (a signature with its key): at most this many, up to
  // `handshake_burst` at once after a quiet time, one address after another
  // in turn, at most `handshakes_queued_per_address` waiting from one address
  // (HandshakeGate); 0: handed over as soon as their opening is there.
  double handshake_rate = 0;
  size_t handshake_burst = 100;
  size_t handshakes_queued_per_address = 32;
};

// A gRPC server on a listener of its owner's. It accepts connections itself
// and holds each one in a WaitingRoom until the client has sent its opening,
// then hands it to gRPC, so that connections that never speak cannot take
// the descriptors real clients need. It keeps track of the connections it
// handed over (ConnectionTable) and closes the one idle longest when their
// address, or the server, has as many as it may.
class Server {
 public:
  // A server whose connections use `credentials`, with `options` applied
  // after the server's own settings, and `limits` on its new connections.
  Server(std::shared_ptr<::grpc::ServerCredentials> credentials, std::vector<ServerOption> options,
         ConnectionLimits limits = {});
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  // Stops the server if it still runs and waits for every running handler.
  ~Server();

  // Registers `service`, which must outlive the server. Only before Start.
  void RegisterService(::grpc::Service* service);

  // Has `observer` told, from the thread that runs Serve, of every burst of
  // connections closed to make room: once when no more were closed for a
  // second, or every minute while they go on, and once more when serving
  // ends. Only before Serve.
  void OnShed(ShedObserver observer);

  // Starts gRPC's server, once: builds it and makes sure that it takes the
  // connections handed to it, by handing it one that ends at once and waiting
  // (at most twice the handshake timeout) until gRPC has answered or closed
  // it. Returns nothing when a stop came first; a later call returns the
  // first outcome. Fails with "grpc: the server failed to start", "grpc: the
  // server takes no connections" (gRPC could not start its port; its own
  // reason is on the standard error stream) or "socketpair: ...".
  errors::Status Start();

  // Starts the server (Start) and takes every connection accepted on
  // `listener` in until GracefulStop or Stop is called; returns nothing then
  // (at once when a stop came first). Temporary accept failures are retried
  // after a pause; when the process is out of descriptors, the connection that
  // waited longest for its opening, or else the one idle longest, is closed to
  // make room. Fails when the server cannot start (Start's errors, "eventfd:
  // ...", "epoll_create1: ..."), when called a second time, or when accepting
  // fails for good
  // ("accept tcp [::]:63200: accept4: ...").
  errors::Status Serve(const Listener& listener);

  // Stops accepting, closes the connections still waiting for their opening,
  // lets the calls already running finish, then closes every connection at
  // once (without waiting for idle clients to answer a last ping); returns
  // when all of that is done.
  void GracefulStop();

  // Stops accepting, cancels every running call and closes every connection at
  // once; returns without waiting for handlers that are still running.
  void Stop();

 private:
  // Builds and starts gRPC's server. Fails with "grpc: the server failed to
  // start".
  errors::Status build();
  // Whether gRPC takes the connections handed to it; nothing when a stop came
  // first. Fails with "grpc: the server takes no connections" or
  // "socketpair: ...".
  errors::Status takesConnections();

  // What the accept loop holds: the connections waiting for their opening,
  // those handed to gRPC, and the count of those closed to make room.
  struct Intake;

  // Takes connections in from `listener` until a stop (accept_loop.cpp).
  // Fails as Serve does once started.
  errors::Status acceptLoop(const Listener& listener);
  // Accepts up to a batch of connections into the waiting room, handing over
  // at once those whose opening has arrived. Returns the pause before
  // accepting again: zero, or after a temporary failure twice `last_pause`
  // (5 ms to 1 s). Fails when accepting fails for good.
  errors::Result<std::chrono::milliseconds> acceptBatch(const Listener& listener, Intake& intake,
                                                        std::chrono::milliseconds last_pause);
  // Hands `fd`, whose opening has arrived, over to gRPC, or to the handshake
  // gate to wait for its turn when there is one.
  void admit(const Listener& listener, Intake& intake, int fd);
  // Tracks `fd` and hands it to gRPC; closes it when it cannot be tracked or
  // the server is stopping.
  void handOver(const Listener& listener, Intake& intake, int fd);

  // The capacity of the waiting room, from limits_ (limits.cpp).
  size_t waitingCapacity() const;
  // The caps of the connection table, from limits_ and the `waiting`
  // room's capacity (limits.cpp).
  ConnectionCaps connectionCaps(size_t waiting) const;

  // Whether a stop has been asked for (stop.cpp).
  bool stopRequested();
  // Marks the server as stopping and wakes the accept loop; mu_ held.
  void requestStop();

  const std::shared_ptr<::grpc::ServerCredentials> credentials_;
  const std::vector<ServerOption> options_;
  const ConnectionLimits limits_;
  std::vector<::grpc::Service*> services_;
  ShedObserver shed_observer_;
  const std::unique_ptr<RunningCalls> running_calls_;

  std::mutex mu_;
  std::optional<errors::Status> start_;  // the outcome of Start, once it has built gRPC's server
  bool serving_ = false;                 // Serve was called
  bool stopping_ = false;
  int wake_fd_ = -1;  // an eventfd that wakes the accept loop, while Serve runs
  std::unique_ptr<::grpc::experimental::ExternalConnectionAcceptor> acceptor_;
  std::unique_ptr<::grpc::Server> server_;
};

}  // namespace kestrune::lib::grpcutil
