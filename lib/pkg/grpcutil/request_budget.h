// A bound on the memory that calls in progress hold for their requests, and
// unary methods whose request is read only within that bound.
//
// gRPC reads a unary request whole before its handler runs, so a thousand
// concurrent 4 MiB requests would all be held in memory at once, whatever the
// handler then does with them. A budgeted method starts the call on its
// headers alone, on gRPC's callback API so that a waiting call holds no
// thread, and reads the request only once the budget has room for the
// largest one. Calls wait their turn in a bounded queue, one peer after
// another, and no peer holds more than its share; a call whose request has
// not arrived a while after its turn came is ended and its room given back.
// The answer is then computed on a small pool of worker threads.
#pragma once

#include <grpcpp/impl/rpc_service_method.h>
#include <grpcpp/server_context.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace kestrune::lib::grpcutil {

// The largest request message the server accepts (gRPC's default).
inline constexpr size_t kMaxRequestBytes = 4 << 20;

// What a call in progress counts for beyond its request: its bookkeeping and
// its share of a worker. It also bounds the number of calls in progress.
inline constexpr size_t kCallBytes = 256 << 10;

// The bytes that the calls of one budgeted method hold at once: sixteen calls
// with the largest requests.
inline constexpr size_t kRequestBudgetBytes = 16 * (kMaxRequestBytes + kCallBytes);

// The text of the RESOURCE_EXHAUSTED status of a call refused because too
// many calls already wait for room.
inline constexpr char kBudgetExhausted[] =
    "too many requests in progress: the server is busy, retry later";

// The text of the DEADLINE_EXCEEDED status of a call whose request did not
// arrive in time once it had room.
inline constexpr char kRequestTimedOut[] = "the request did not arrive in time";

// How a RequestBudget shares its bytes.
struct BudgetLimits {
  // Bytes held by every claim together.
  size_t capacity = kRequestBudgetBytes;
  // Bytes that the claims of one peer hold together: four of the largest
  // requests, so that a few callers that never send cannot hold it all.
  size_t peer_share = kRequestBudgetBytes / 4;
  // Calls waiting for room, every peer together, and of one peer.
  size_t waiting = 4096;
  size_t peer_waiting = 2048;
};

// A number of bytes shared by the calls in progress, handed out one peer after
// another, each peer's calls in their order of arrival. Safe to use from any
// number of threads at once.
class RequestBudget {
 public:
  // A part of the budget, given back when the claim is destroyed.
  class Claim {
   public:
    Claim(Claim&& other) noexcept;
    Claim& operator=(Claim&& other) noexcept;
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    ~Claim();

    // Gives back what the claim holds beyond `bytes` (nothing when it holds
    // less).
    void ShrinkTo(size_t bytes);

   private:
    friend class RequestBudget;
    Claim(RequestBudget* budget, std::string peer, size_t bytes)
        : budget_(budget), peer_(std::move(peer)), bytes_(bytes) {}
    void release();

    RequestBudget* budget_;
    std::string peer_;
    size_t bytes_;
  };

  // What waits for room: told once when its claim is granted.
  class Waiter {
   public:
    virtual ~Waiter() = default;
    // Receives the claim; called without any lock of the budget held, from
    // the thread that made room (or that asked, when there was room at once).
    virtual void Granted(Claim claim) = 0;
  };

  explicit RequestBudget(BudgetLimits limits = {}) : limits_(limits) {}
  RequestBudget(const RequestBudget&) = delete;
  RequestBudget& operator=(const RequestBudget&) = delete;

  // Asks for `bytes` on behalf of `peer`. `waiter` is granted its claim once,
  // before this returns when there is room at once, otherwise later, unless
  // Withdraw takes it out of the queue first. False, and nothing granted, when
  // the queue (of all peers or of `peer`) is full or `bytes` can never fit.
  bool Wait(const std::string& peer, size_t bytes, Waiter* waiter);

  // Takes `waiter` out of the queue of `peer`; false when it is not there
  // (its claim was granted, or is being granted now).
  bool Withdraw(const std::string& peer, Waiter* waiter);

  // The bytes claimed now.
  size_t Claimed() const;
  // The calls waiting for room now.
  size_t Waiting() const;

 private:
  struct Pending {
    Waiter* waiter;
    size_t bytes;
  };
  struct Peer {
    size_t held = 0;
    std::deque<Pending> waiting;
  };
  struct Grant {
    Waiter* waiter;
    Claim claim;
  };

  void giveBack(const std::string& peer, size_t bytes);
  // Grants what fits, one peer after another; called with mu_ held.
  std::vector<Grant> grantLocked();
  bool fitsLocked(const Peer& peer, size_t bytes) const;
  void forgetIfIdleLocked(std::map<std::string, Peer>::iterator peer);
  static void deliver(std::vector<Grant> grants);

  const BudgetLimits limits_;
  mutable std::mutex mu_;
  size_t claimed_ = 0;
  size_t waiting_ = 0;
  std::map<std::string, Peer> peers_;
  std::deque<std::string> turns_;  // peers with waiting calls, next first
};

// Who a call belongs to for its share of a budget: under mutual TLS the
// client certificate, by the SHA-256 of its DER as the audit trail and the
// allow-list name it ("certificate:<hex>"); otherwise the client's address as
// PeerAddress gives it ("address:10.0.0.1").
std::string PeerOf(const ::grpc::ServerContextBase& context);

// Answers one unary call from its request bytes: the status, and the response
// bytes when the status is OK. Runs on a worker thread and may block.
using UnaryFunction = std::function<::grpc::Status(::grpc::ServerContextBase* context,
                                                   const ::grpc::ByteBuffer& request,
                                                   ::grpc::ByteBuffer* response)>;

// Decides on a call's headers alone whether it may go on: OK lets it claim
// its room; any other status ends the call with that status, its request
// unread. Runs on gRPC's callback thread and must not block for long.
using CallGate = std::function<::grpc::Status(const ::grpc::ServerContextBase& context)>;

// Runs on the worker thread of a call once its answer is handed to gRPC:
// work that the answer need not wait for.
using AfterAnswer = std::function<void()>;

// How a BudgetedUnaryMethod runs its calls.
struct BudgetedMethodLimits {
  // How long a call's request may take to arrive once the call has room.
  std::chrono::milliseconds request_timeout = std::chrono::seconds(10);
  // The most worker threads answering at once; idle ones end after a while.
  size_t workers = 16;
};

// A unary method, answered by `answer` within `budget`. Before its request is
// read a call claims kMaxRequestBytes plus kCallBytes for its peer and waits
// for it in the budget's queue; once read, the claim shrinks to the
// request's size plus kCallBytes until the call is answered. A call refused a
// place in the queue is answered RESOURCE_EXHAUSTED kBudgetExhausted without
// its request being read; one whose request does not arrive within
// request_timeout DEADLINE_EXCEEDED kRequestTimedOut; one whose client sent
// no request before closing INTERNAL "grpc: missing request message"; a
// request over kMaxRequestBytes RESOURCE_EXHAUSTED by gRPC. With a `gate`,
// a call is first put to it, and one it stops claims nothing. With
// `after_answer`, each answered call's worker runs it next.
class BudgetedUnaryMethod {
 public:
  BudgetedUnaryMethod(RequestBudget& budget, UnaryFunction answer,
                      BudgetedMethodLimits limits = {}, CallGate gate = {},
                      AfterAnswer after_answer = {});
  BudgetedUnaryMethod(const BudgetedUnaryMethod&) = delete;
  BudgetedUnaryMethod& operator=(const BudgetedUnaryMethod&) = delete;
  // Only once no call of the method runs any more (the server has stopped).
  ~BudgetedUnaryMethod();

  // The method to add to a service under `name`; it refers to this object,
  // which must outlive it.
  ::grpc::internal::RpcServiceMethod* NewMethod(const char* name);

 private:
  class Call;
  class Workers;
  class Timeouts;

  RequestBudget& budget_;
  const UnaryFunction answer_;
  const BudgetedMethodLimits limits_;
  const CallGate gate_;
  const AfterAnswer after_answer_;
  std::unique_ptr<Workers> workers_;
  std::unique_ptr<Timeouts> timeouts_;
};

}  // namespace kestrune::lib::grpcutil
