// What gRPC says of a call's client, in the one form every part of the
// daemon counts it by.
#pragma once

#include <string>
#include <string_view>

namespace kestrune::lib::grpcutil {

// The client's IP address in a gRPC peer string ("ipv4:10.0.0.1:5000",
// "ipv6:[::1]:5000", the brackets percent-encoded by some versions of gRPC):
// without the scheme, the port and the brackets ("10.0.0.1", "::1"). Empty
// for a peer of any other kind.
std::string PeerAddress(std::string_view peer);

}  // namespace kestrune::lib::grpcutil
