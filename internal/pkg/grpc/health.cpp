#include "internal/pkg/grpc/server.h"
#include "internal/pkg/grpc/server_internal.h"

namespace kestrune::grpc {

using ::grpc::health::v1::HealthCheckRequest;
using ::grpc::health::v1::HealthCheckResponse;

::grpc::Status KestruneServer::Check(::grpc::ServerContext* context,
                                     const HealthCheckRequest* /*request*/,
                                     HealthCheckResponse* response) {
  if (!clientCancelled(*context)) response->set_status(HealthCheckResponse::SERVING);
  return ::grpc::Status::OK;
}

::grpc::Status KestruneServer::Watch(::grpc::ServerContext* /*context*/,
                                     const HealthCheckRequest* /*request*/,
                                     ::grpc::ServerWriter<HealthCheckResponse>* /*writer*/) {
  return {::grpc::StatusCode::UNIMPLEMENTED, "Watching is not supported"};
}

::grpc::Status KestruneServer::List(::grpc::ServerContext* /*context*/,
                                    const ::grpc::health::v1::HealthListRequest* /*request*/,
                                    ::grpc::health::v1::HealthListResponse* /*response*/) {
  return {::grpc::StatusCode::UNIMPLEMENTED, "Listing is not supported"};
}

}  // namespace kestrune::grpc
