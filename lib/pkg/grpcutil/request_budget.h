// A bound on the memory that calls in progress hold for their requests, and
// unary methods whose request is read only within that bound.
//
// gRPC reads a unary request whole before its handler runs, so a thousand
// concurrent 4 MiB requests would all be held in memory at once, whatever the
// handler then does with them. A budgeted method lets gRPC start the call on
// its headers alone and reads the request only once the budget has room for
// the largest one; a call that finds no room is refused at once, and HTTP/2
// flow control keeps what its client already sent to one stream window.
#pragma once

#include <grpcpp/impl/rpc_service_method.h>
#include <grpcpp/server_context.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>

namespace kestrune::lib::grpcutil {

// The largest request message the server accepts (gRPC's default).
inline constexpr size_t kMaxRequestBytes = 4 << 20;

// What a call in progress counts for beyond its request: its thread and its
// bookkeeping. It also bounds the number of calls in progress.
inline constexpr size_t kCallBytes = 256 << 10;

// The bytes that the calls of one budgeted method hold at once: sixteen calls
// with the largest requests.
inline constexpr size_t kRequestBudgetBytes = 16 * (kMaxRequestBytes + kCallBytes);

// The text of the RESOURCE_EXHAUSTED status of a call refused for want of room.
inline constexpr char kBudgetExhausted[] =
    "too many requests in progress: the server is busy, retry later";

// A number of bytes shared by the calls in progress. Safe to use from any
// number of threads at once.
class RequestBudget {
 public:
  // A part of the budget, given back when the claim is destroyed.
  class Claim {
   public:
    Claim(Claim&& other) noexcept;
    Claim& operator=(Claim&&) = delete;
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    ~Claim();

    // Gives back what the claim holds beyond `bytes` (nothing when it holds
    // less).
    void ShrinkTo(size_t bytes);

   private:
    friend class RequestBudget;
    Claim(RequestBudget* budget, size_t bytes) : budget_(budget), bytes_(bytes) {}

    RequestBudget* budget_;
    size_t bytes_;
  };

  // A budget of `capacity` bytes.
  explicit RequestBudget(size_t capacity) : capacity_(capacity) {}
  RequestBudget(const RequestBudget&) = delete;
  RequestBudget& operator=(const RequestBudget&) = delete;

  // A claim on `bytes`, or nothing when the claims held leave no room for it.
  std::optional<Claim> TryClaim(size_t bytes);

  // The bytes claimed now.
  size_t Claimed() const;

 private:
  void giveBack(size_t bytes);

  const size_t capacity_;
  mutable std::mutex mu_;
  size_t claimed_ = 0;
};

// Answers one unary call from its request bytes: the status, and the response
// bytes when the status is OK.
using UnaryFunction =
    std::function<::grpc::Status(::grpc::ServerContext* context, const ::grpc::ByteBuffer& request,
                                 ::grpc::ByteBuffer* response)>;

// The method `name`, unary on the wire, answered by `answer` within `budget`,
// which must outlive the method. Before its request is read a call claims
// kMaxRequestBytes plus kCallBytes; once read, the claim shrinks to the
// request's size plus kCallBytes until the call is answered. A call that finds
// no room is answered RESOURCE_EXHAUSTED kBudgetExhausted without its request
// being read; one whose client sent no request before closing is answered
// INTERNAL "grpc: missing request message".
::grpc::internal::RpcServiceMethod* NewBudgetedUnaryMethod(const char* name, RequestBudget& budget,
                                                           UnaryFunction answer);

}  // namespace kestrune::lib::grpcutil
