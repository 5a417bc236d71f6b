// Test support: ports on the loopback address.
#pragma once

namespace kestrune::testing {

// A port that was free a moment ago on every address of both families (as a
// daemon listening on every address needs it), below the range of the ports
// that outgoing connections take. Ends the process with a message when no
// port can be had.
int FreePort();

// Whether a TCP connection to 127.0.0.1:`port` succeeds now.
bool CanConnect(int port);

// Whether a TCP connection to [::1]:`port` succeeds now.
bool CanConnectIPv6(int port);

}  // namespace kestrune::testing
