/*
 * Reduces a gRPC peer string to its bare IP address: it checks the scheme, decodes percent escapes
 * first because the brackets may be encoded, then cuts off brackets and port.
 */
#include "lib/pkg/grpcutil/peer.h"

#include <charconv>

namespace kestrune::lib::grpcutil {
namespace {

// `text` with its "%XX" escapes decoded.
std::string percentDecoded(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned value = 0;
    // Both digits must lie inside the text and be hexadecimal: "%5B" becomes "[", while "%5" or
    // "%zz" stays as written.
    if (text[i] == '%' && i + 2 < text.size() &&
        std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16).ptr ==
            text.data() + i + 3) {
      out.push_back(static_cast<char>(value));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace

std::string PeerAddress(std::string_view peer) {
  const bool ipv4 = peer.starts_with("ipv4:");
  if (!ipv4 && !peer.starts_with("ipv6:")) return {};
  const std::string decoded = percentDecoded(peer.substr(5));
  std::string_view address = decoded;
  if (address.starts_with('[')) {
    const size_t close = address.find(']');
    return std::string(close == std::string_view::npos ? address.substr(1)
                                                       : address.substr(1, close - 1));
  }
  // Without brackets only IPv4 loses a port, since an IPv6 address has colons of its own.
  if (const size_t colon = address.rfind(':'); ipv4 && colon != std::string_view::npos) {
    address = address.substr(0, colon);
  }
  return std::string(address);
}

}  // namespace kestrune::lib::grpcutil
