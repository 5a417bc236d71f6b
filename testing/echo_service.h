// Test support: a service that answers "/test.Echo/Echo" with the request's
// bytes, and a client for it.
#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/impl/client_unary_call.h>
#include <grpcpp/impl/rpc_method.h>
#include <grpcpp/impl/rpc_service_method.h>
#include <grpcpp/server_context.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/method_handler.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace kestrune::testing {

inline constexpr char kEchoMethod[] = "/test.Echo/Echo";

class EchoService : public ::grpc::Service {
 public:
  // `hook`, when set, runs in the handler before it answers.
  explicit EchoService(std::function<void(::grpc::ServerContext*)> hook = {})
      : hook_(std::move(hook)) {
    AddMethod(new ::grpc::internal::RpcServiceMethod(
        kEchoMethod, ::grpc::internal::RpcMethod::NORMAL_RPC,
        new ::grpc::internal::RpcMethodHandler<EchoService, ::grpc::ByteBuffer, ::grpc::ByteBuffer>(
            [](EchoService* self, ::grpc::ServerContext* ctx, const ::grpc::ByteBuffer* request,
               ::grpc::ByteBuffer* response) {
              ++self->calls;
              if (self->hook_) self->hook_(ctx);
              *response = *request;
              return ::grpc::Status::OK;
            },
            this)));
  }

  std::atomic<int> calls{0};  // handler runs so far

 private:
  std::function<void(::grpc::ServerContext*)> hook_;
};

struct EchoResult {
  ::grpc::Status status;
  std::string reply;
};

// Calls Echo with `payload` on `channel`, failing fast when the channel
// cannot connect, within `timeout`.
inline EchoResult CallEcho(const std::shared_ptr<::grpc::Channel>& channel,
                           const std::string& payload,
                           std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  ::grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + timeout);
  ::grpc::Slice slice(payload);
  const ::grpc::ByteBuffer request(&slice, 1);
  ::grpc::ByteBuffer response;
  EchoResult result;
  result.status = ::grpc::internal::BlockingUnaryCall<::grpc::ByteBuffer, ::grpc::ByteBuffer>(
      channel.get(),
      ::grpc::internal::RpcMethod(kEchoMethod, ::grpc::internal::RpcMethod::NORMAL_RPC), &ctx,
      request, &response);
  if (result.status.ok()) {
    std::vector<::grpc::Slice> slices;
    (void)response.Dump(&slices);
    for (const ::grpc::Slice& s : slices)
      result.reply.append(reinterpret_cast<const char*>(s.begin()), s.size());
  }
  return result;
}

}  // namespace kestrune::testing
