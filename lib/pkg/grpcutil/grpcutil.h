// Construction of kestrune's RPC server and its transport security: mutual
// TLS 1.3 once the server certificate exists, clear text before.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/pkg/errors/errors.h"
#include "lib/pkg/grpcutil/server.h"
#include "log/pkg/log/log.h"

namespace kestrune::lib::grpcutil {

// The files of the mutual-TLS server.
struct MTLSServerConfig {
  std::string ClientsCACertPath;  // PEM bundle of the CAs a client certificate must chain to
  std::string CertPath;           // PEM server certificate, optionally followed by intermediates
  std::string KeyPath;            // PEM private key of that certificate
};

inline const errors::Error errAppendClientCACert{"failed to append client CA certificate"};

// Checks that `cert_pem` and `key_pem` load as a server's certificate chain
// and its private key exactly as NewMTLSServer loads its files. Fails with the
// loader's reason, such as "tls: failed to parse certificate" or "tls: private
// key does not match public key".
errors::Status CheckServerKeyPair(std::string_view cert_pem, std::string_view key_pem);

// Checks that `bundle_pem` holds a CA certificate that NewMTLSServer would
// trust for client certificates. Fails with errAppendClientCACert.
errors::Status CheckClientCABundle(std::string_view bundle_pem);

// A mutual-TLS server: TLS 1.3 only, client certificates required and
// verified against every certificate of the CA bundle, the server presenting
// the chain and key of `cfg`. `opts` are applied after the credentials, in
// order. Restricts every TLS context the process makes from now on to TLS 1.3.
// Fails with
//   "failed to read clients CA certificate from %q: %w",
//   "failed to append client CA certificate from %q: %w" (errAppendClientCACert),
//   "failed to load server certificate or key pair from %q or %q: %w".
errors::Result<std::unique_ptr<Server>> NewMTLSServer(const MTLSServerConfig& cfg,
                                                      std::vector<ServerOption> opts = {});

// The server for `cfg`: when the server certificate's path cannot be found
// (no such file or directory) a clear-text server, logged as such; otherwise
// the mutual-TLS server of NewMTLSServer, logged as such. Fails with
// "failed to stat mTLS server certificate: %w" on any other status failure and
// "failed to create mTLS GRPC-server: %w" when NewMTLSServer fails.
errors::Result<std::unique_ptr<Server>> NewTLSServerWithFallback(const log::Logger& log,
                                                                 const MTLSServerConfig& cfg);

}  // namespace kestrune::lib::grpcutil
