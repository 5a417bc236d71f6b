// `kestrunectl allowed`: what the allow-list of a configuration file makes of
// one client, checked before a delivery depends on it.
#pragma once

#include <ostream>
#include <string>

namespace kestrune::ctl {

// Exit statuses of `allowed`.
enum AllowedExit : int {
  kAllowed = 0,       // the client may deliver
  kDenied = 1,        // the allow-list refuses it
  kAllowedError = 2,  // bad command line, unreadable configuration or certificate
};

// What `allowed` checks.
struct AllowedOpts {
  std::string ConfigFile{};  // the daemon's configuration file
  std::string CertFile{};    // a PEM client certificate (mutual TLS); or
  std::string Address{};     // a client's IP address (clear text)
  std::string Dir{};         // laid out like /etc/kubernetes/pki: where the bundle CAs are
};

// Prints the identity the daemon would see for the client of `opts` (the
// certificate's subject, names, fingerprints and the bundle CAs that signed
// it; or the address) and then "allowed by <rule>" or "denied: no rule of
// allow.<list> matches" on `out`. Returns the AllowedExit; an error goes to
// `err` as "error: <reason>".
int RunAllowed(const AllowedOpts& opts, std::ostream& out, std::ostream& err);

}  // namespace kestrune::ctl
