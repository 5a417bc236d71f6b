#include "lib/pkg/grpcutil/request_budget.h"

#include <grpcpp/support/method_handler.h>
#include <grpcpp/support/sync_stream.h>

#include <utility>

namespace kestrune::lib::grpcutil {

RequestBudget::Claim::Claim(Claim&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}

RequestBudget::Claim::~Claim() {
  if (budget_ != nullptr) budget_->giveBack(bytes_);
}

void RequestBudget::Claim::ShrinkTo(size_t bytes) {
  if (budget_ == nullptr || bytes >= bytes_) return;
  budget_->giveBack(bytes_ - bytes);
  bytes_ = bytes;
}

std::optional<RequestBudget::Claim> RequestBudget::TryClaim(size_t bytes) {
  std::lock_guard lock(mu_);
  if (bytes > capacity_ - claimed_) return std::nullopt;
  claimed_ += bytes;
  return Claim(this, bytes);
}

size_t RequestBudget::Claimed() const {
  std::lock_guard lock(mu_);
  return claimed_;
}

void RequestBudget::giveBack(size_t bytes) {
  std::lock_guard lock(mu_);
  claimed_ -= bytes;
}

namespace {

::grpc::Status answerWithin(RequestBudget& budget, const UnaryFunction& answer,
                            ::grpc::ServerContext* context,
                            ::grpc::ServerReader<::grpc::ByteBuffer>* reader,
                            ::grpc::ByteBuffer* response) {
  std::optional<RequestBudget::Claim> claim = budget.TryClaim(kMaxRequestBytes + kCallBytes);
  if (!claim) return {::grpc::StatusCode::RESOURCE_EXHAUSTED, kBudgetExhausted};
  ::grpc::ByteBuffer request;
  // A request over the size limit fails the read and the call with it:
  // gRPC answers RESOURCE_EXHAUSTED itself.
  if (!reader->Read(&request)) {
    return {::grpc::StatusCode::INTERNAL, "grpc: missing request message"};
  }
  claim->ShrinkTo(request.Length() + kCallBytes);
  return answer(context, request, response);
}

}  // namespace

::grpc::internal::RpcServiceMethod* NewBudgetedUnaryMethod(const char* name, RequestBudget& budget,
                                                           UnaryFunction answer) {
  // On the wire a unary call is a client stream of one message: registered so,
  // the method gets its call before the request is read.
  return new ::grpc::internal::RpcServiceMethod(
      name, ::grpc::internal::RpcMethod::CLIENT_STREAMING,
      new ::grpc::internal::ClientStreamingHandler<RequestBudget, ::grpc::ByteBuffer,
                                                   ::grpc::ByteBuffer>(
          [answer = std::move(answer)](RequestBudget* shared, ::grpc::ServerContext* context,
                                       ::grpc::ServerReader<::grpc::ByteBuffer>* reader,
                                       ::grpc::ByteBuffer* response) {
            return answerWithin(*shared, answer, context, reader, response);
          },
          &budget));
}

}  // namespace kestrune::lib::grpcutil
