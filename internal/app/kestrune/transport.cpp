#include "internal/app/kestrune/transport.h"

#include <grpcpp/security/server_credentials.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "lib/pkg/file/file.h"
#include "lib/pkg/openssl/openssl.h"
#include "pki/pkg/pki/servertls.h"

namespace kestrune::app {
namespace {

using BioPtr = lib::openssl::Ptr<BIO, BIO_free>;

// The PEM text of `cert`.
std::string certToPEM(X509* cert) {
  BioPtr out(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(out.get(), cert);
  char* data = nullptr;
  const long len = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

// The PEM text of `key`, which the caller must wipe.
std::string keyToPEM(EVP_PKEY* key) {
  BioPtr out(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(out.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long len = BIO_get_mem_data(out.get(), &data);
  std::string pem(data, static_cast<size_t>(len));
  lib::openssl::Wipe(data, static_cast<size_t>(len));
  return pem;
}

// The TLS handshakes the server takes on a second at most (after a burst of
// 100): each costs a signature with the server's 2048-bit key and a key
// exchange, about half a millisecond of one core, so a ClientHello flood
// takes at most a tenth of a core for handshakes, while a real peer connects
// a few times a minute and a monitoring probe once every few seconds.
constexpr double kHandshakesPerSecond = 200;

}  // namespace

errors::Result<std::unique_ptr<lib::grpcutil::Server>> NewMTLSServer(const MTLSServerConfig& cfg,
                                                      std::vector<lib::grpcutil::ServerOption> opts) {
  auto bundle = lib::file::ReadFile(cfg.ClientsCACertPath);
  if (!bundle) {
    return std::unexpected(errors::Wrapf(bundle.error(),
                                         "failed to read clients CA certificate from {}",
                                         errors::Quote(cfg.ClientsCACertPath)));
  }
  auto pool = pki::LoadClientCAs(*bundle);
  if (!pool) {
    return std::unexpected(errors::Wrapf(pool.error(),
                                         "failed to append client CA certificate from {}",
                                         errors::Quote(cfg.ClientsCACertPath)));
  }

  const auto keyPairError = [&](errors::Error cause) {
    return std::unexpected(errors::Wrapf(
        std::move(cause), "failed to load server certificate or key pair from {} or {}",
        errors::Quote(cfg.CertPath), errors::Quote(cfg.KeyPath)));
  };
  auto cert_pem = lib::file::ReadFile(cfg.CertPath);
  if (!cert_pem) return keyPairError(cert_pem.error());
  auto key_file = lib::file::ReadFile(cfg.KeyPath);
  if (!key_file) return keyPairError(key_file.error());
  const lib::openssl::WipeOnExit wipe_key_file(*key_file);
  auto pair = pki::LoadServerKeyPair(*cert_pem, *key_file);
  if (!pair) return keyPairError(pair.error());
  // What the TLS context gRPC builds from these would refuse, refused here:
  // gRPC would otherwise start a server that completes no handshake.
  if (auto usable = pki::CheckServerContext(*pair, *pool); !usable) {
    return keyPairError(usable.error());
  }

  if (auto restricted = pki::UseServerTLSSettings(); !restricted) {
    return std::unexpected(restricted.error());
  }

  ::grpc::SslServerCredentialsOptions tls(
      GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
  for (const pki::X509Ptr& ca : *pool) tls.pem_root_certs += certToPEM(ca.get());
  std::string chain_pem;
  for (const pki::X509Ptr& cert : pair->Chain) chain_pem += certToPEM(cert.get());
  std::string key_pem = keyToPEM(pair->Key.get());
  const lib::openssl::WipeOnExit wipe_key(key_pem);
  tls.pem_key_cert_pairs.push_back({key_pem, std::move(chain_pem)});
  std::shared_ptr<::grpc::ServerCredentials> credentials = ::grpc::SslServerCredentials(tls);
  lib::openssl::Wipe(tls.pem_key_cert_pairs.front().private_key);
  lib::grpcutil::ConnectionLimits limits;
  limits.handshake_rate = kHandshakesPerSecond;
  return std::make_unique<lib::grpcutil::Server>(std::move(credentials), std::move(opts), limits);
}

errors::Result<std::unique_ptr<lib::grpcutil::Server>> NewTLSServerWithFallback(const log::Logger& log,
                                                                 const MTLSServerConfig& cfg) {
  struct stat status {};
  if (::stat(cfg.CertPath.c_str(), &status) != 0) {
    const int errnum = errno;
    if (errnum != ENOENT) {
      return std::unexpected(errors::Wrapf(errors::Error::FromErrno("stat", cfg.CertPath, errnum),
                                           "failed to stat mTLS server certificate"));
    }
    log.Info("mTLS certificates not found, starting insecure GRPC-server");
    return std::make_unique<lib::grpcutil::Server>(::grpc::InsecureServerCredentials(),
                                    std::vector<lib::grpcutil::ServerOption>{});
  }
  log.Info("mTLS certificates found, starting secure GRPC-server");
  auto server = NewMTLSServer(cfg);
  if (!server)
    return std::unexpected(errors::Wrapf(server.error(), "failed to create mTLS GRPC-server"));
  return server;
}

}  // namespace kestrune::app
