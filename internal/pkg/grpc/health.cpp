/*
 * Answers gRPC health calls without looking at the service name asked for. Check reports SERVING,
 * while Watch and List are refused as UNIMPLEMENTED. Each method finishes its reactor before
 * returning it, so no call waits on anything or keeps state between calls.
 */
#include <grpcpp/support/server_callback.h>

#include "internal/pkg/grpc/server.h"
#include "internal/pkg/grpc/server_internal.h"

namespace kestrune::grpc {
namespace {

using ::grpc::health::v1::HealthCheckRequest;
using ::grpc::health::v1::HealthCheckResponse;

// A streaming call refused with a status as soon as it starts.
class RefusedStream final : public ::grpc::ServerWriteReactor<HealthCheckResponse> {
 public:
  explicit RefusedStream(const ::grpc::Status& status) { Finish(status); }
  // The library's last call on the reactor, so it frees itself here; it must therefore be created
  // with new.
  void OnDone() override { delete this; }
};

// Finishes the unary call of `context` with `status`.
::grpc::ServerUnaryReactor* answer(::grpc::CallbackServerContext* context,
                                   const ::grpc::Status& status) {
  ::grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
  // The default reactor belongs to the context, so nothing here deletes it.
  reactor->Finish(status);
  return reactor;
}

}  // namespace

::grpc::ServerUnaryReactor* KestruneServer::Check(::grpc::CallbackServerContext* context,
                                                  const HealthCheckRequest* /*request*/,
                                                  HealthCheckResponse* response) {
  // A call cancelled by the client still finishes with OK but leaves the status field at its
  // default; one past its deadline gets SERVING.
  if (!clientCancelled(*context)) response->set_status(HealthCheckResponse::SERVING);
  return answer(context, ::grpc::Status::OK);
}

::grpc::ServerWriteReactor<HealthCheckResponse>* KestruneServer::Watch(
    ::grpc::CallbackServerContext* /*context*/, const HealthCheckRequest* /*request*/) {
  return new RefusedStream({::grpc::StatusCode::UNIMPLEMENTED, "Watching is not supported"});
}

::grpc::ServerUnaryReactor* KestruneServer::List(
    ::grpc::CallbackServerContext* context,
    const ::grpc::health::v1::HealthListRequest* /*request*/,
    ::grpc::health::v1::HealthListResponse* /*response*/) {
  return answer(context, {::grpc::StatusCode::UNIMPLEMENTED, "Listing is not supported"});
}

}  // namespace kestrune::grpc
