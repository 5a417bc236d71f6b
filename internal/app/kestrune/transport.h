// Construction of kestrune's RPC server and its transport security: mutual
// TLS 1.3 once the server certificate exists, clear text before.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "lib/pkg/errors/errors.h"
#include "lib/pkg/grpcutil/server.h"
#include "log/pkg/log/log.h"
#include "pki/pkg/pki/servertls.h"

namespace kestrune::app {

// The files of the mutual-TLS server.
struct MTLSServerConfig {
  std::string ClientsCACertPath;  // PEM bundle of the CAs a client certificate must chain to
  std::string CertPath;           // PEM server certificate, optionally followed by intermediates
  std::string KeyPath;            // PEM private key of that certificate
};

// The fixed cause of a CA bundle without a certificate.
inline const errors::Error& errAppendClientCACert = pki::errAppendClientCACert;

// A mutual-TLS server: TLS 1.3 only, client certificates required and
// verified against every certificate of the CA bundle, the server presenting
// the chain and key of `cfg`. `opts` are applied after the credentials, in
// order. The files are loaded and checked with the PKI library's server
// functions (pki/pkg/pki/servertls.h), as the tree writer checks a delivery:
// material that gRPC's TLS context would refuse, at once or in every
// handshake, fails here. Applies the server's TLS settings to every TLS
// context the process makes from now on (pki::UseServerTLSSettings). Fails
// with
//   "failed to read clients CA certificate from %q: %w",
//   "failed to append client CA certificate from %q: %w" (errAppendClientCACert,
//     or the refusal of the first CA when no CA of the bundle is usable),
//   "failed to load server certificate or key pair from %q or %q: %w" (a file
//     that cannot be read, "tls: ..." for a pair that does not load, or the
//     reason the server's TLS context refuses it, such as "key too small for
//     the server's security level (1024 bits, at least 2048)").
errors::Result<std::unique_ptr<lib::grpcutil::Server>> NewMTLSServer(const MTLSServerConfig& cfg,
                                                      std::vector<lib::grpcutil::ServerOption> opts = {});

// The server for `cfg`: when the server certificate's path cannot be found
// (no such file or directory) a clear-text server, logged as such; otherwise
// the mutual-TLS server of NewMTLSServer, logged as such. Fails with
// "failed to stat mTLS server certificate: %w" on any other status failure and
// "failed to create mTLS GRPC-server: %w" when NewMTLSServer fails.
errors::Result<std::unique_ptr<lib::grpcutil::Server>> NewTLSServerWithFallback(const log::Logger& log,
                                                                 const MTLSServerConfig& cfg);

}  // namespace kestrune::app
