/*
 * Runs PeerAddress over a table of peer strings, with plain and encoded brackets, with and without
 * ports, with a zone suffix whose "%25" decodes to "%", and with inputs that must give an empty
 * address.
 */
#include "lib/pkg/grpcutil/peer.h"

#include <gtest/gtest.h>

namespace kestrune::lib::grpcutil {
namespace {

TEST(PeerAddressTest, ReadsTheAddressOfEveryFormGRPCGives) {
  const struct {
    const char* peer;
    const char* address;
  } cases[] = {
      {"ipv4:10.0.0.5:41234", "10.0.0.5"},
      {"ipv4:10.0.0.5", "10.0.0.5"},
      {"ipv6:[::1]:41234", "::1"},
      {"ipv6:%5B::1%5D:41234", "::1"},
      {"ipv6:%5b2001:db8::7%5d:5", "2001:db8::7"},
      {"ipv6:[fe80::1%25eth0]:5", "fe80::1%eth0"},
      {"ipv6:[::ffff:10.0.0.5]:80", "::ffff:10.0.0.5"},
      {"ipv6:[::1]", "::1"},
      {"unix:/run/kestrune.sock", ""},
      {"ipv4:", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(PeerAddress(c.peer), c.address) << c.peer;
}

}  // namespace
}  // namespace kestrune::lib::grpcutil
