// Cancellation as the handlers of this package see it.
#pragma once

#include <grpcpp/server_context.h>

namespace kestrune::grpc {

// True when the client has cancelled the call. The framework also reports a
// call whose deadline has passed as cancelled; that is not the client's
// cancellation and does not count.
bool clientCancelled(const ::grpc::ServerContext& context);

}  // namespace kestrune::grpc
