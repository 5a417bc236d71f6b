#include "lib/pkg/grpcutil/grpcutil.h"

#include <fcntl.h>
#include <grpcpp/security/server_credentials.h>
#include <openssl/bio.h>
#include <openssl/conf.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "lib/pkg/file/file.h"
#include "lib/pkg/openssl/openssl.h"

namespace kestrune::lib::grpcutil {
namespace {

using BioPtr = openssl::Ptr<BIO, BIO_free>;
using X509Ptr = openssl::Ptr<X509, X509_free>;
using PkeyPtr = openssl::Ptr<EVP_PKEY, EVP_PKEY_free>;
using ConfPtr = openssl::Ptr<CONF, NCONF_free>;

// A secret text that is wiped when it goes away.
class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string text) : text_(std::move(text)) {}
  Secret(Secret&& other) noexcept : text_(std::move(other.text_)) {}
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  Secret& operator=(Secret&&) = delete;
  ~Secret() { openssl::Wipe(text_); }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// The PEM text of `cert`.
std::string certToPEM(X509* cert) {
  BioPtr out(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(out.get(), cert);
  char* data = nullptr;
  const long len = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

// One PEM block: its label, its header lines and its decoded body.
struct PEMBlock {
  std::string_view name;
  std::string_view header;
  const unsigned char* data;
  long len;
};

// Calls `visit` with every PEM block of `pem`, in order, until it returns
// false; damaged blocks and text between blocks are skipped. Decoded bodies
// are cleansed once visited, since a block may hold a private key.
template <typename Visit>
void forEachPEMBlock(std::string_view pem, Visit visit) {
  BioPtr in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(in.get(), &name, &header, &data, &len) != 1) {
      const bool end = ERR_GET_REASON(ERR_peek_last_error()) == PEM_R_NO_START_LINE;
      ERR_clear_error();
      if (end) return;
      continue;  // a damaged block: go on with the next one
    }
    const bool more = visit(PEMBlock{name, header, data, len});
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_clear_free(data, static_cast<size_t>(len));
    if (!more) return;
  }
}

// Every PEM block of `pem` that is a certificate ("CERTIFICATE", no headers)
// and parses, in order; other blocks and text between blocks are skipped.
// `rejected` counts certificate blocks that did not parse.
std::vector<X509Ptr> parseCertificates(std::string_view pem, int* rejected = nullptr) {
  std::vector<X509Ptr> certs;
  forEachPEMBlock(pem, [&](const PEMBlock& block) {
    if (block.name != "CERTIFICATE" || !block.header.empty()) return true;
    const unsigned char* p = block.data;
    X509Ptr cert(d2i_X509(nullptr, &p, block.len));
    if (cert && p == block.data + block.len) {
      certs.push_back(std::move(cert));
    } else if (rejected != nullptr) {
      ++*rejected;
    }
    ERR_clear_error();
    return true;
  });
  return certs;
}

// Whether `pem` holds a block labelled "PRIVATE KEY" or "<kind> PRIVATE KEY".
bool hasPrivateKeyBlock(std::string_view pem) {
  bool found = false;
  forEachPEMBlock(pem, [&found](const PEMBlock& block) {
    found = block.name == "PRIVATE KEY" || block.name.ends_with(" PRIVATE KEY");
    return !found;
  });
  return found;
}

// Never asks for a passphrase: an encrypted key does not load.
int noPassphrase(char*, int, int, void*) { return -1; }

struct KeyPair {
  std::string chain_pem;
  Secret key_pem;
};

// The server's chain (every certificate block of `cert_pem`, the first being
// the server's own) and the private key of `key_pem`, which must match it.
errors::Result<KeyPair> parseKeyPair(std::string_view cert_pem, const Secret& key_pem) {
  int rejected = 0;
  const std::vector<X509Ptr> chain = parseCertificates(cert_pem, &rejected);
  if (rejected > 0) return std::unexpected(errors::Error("tls: failed to parse certificate"));
  if (chain.empty())
    return std::unexpected(
        errors::Error("tls: failed to find any certificate PEM data in certificate input"));

  if (!hasPrivateKeyBlock(key_pem.text())) {
    return std::unexpected(errors::Error("tls: failed to find any PEM data in key input"));
  }
  BioPtr in(BIO_new_mem_buf(key_pem.text().data(), static_cast<int>(key_pem.text().size())));
  PkeyPtr key(PEM_read_bio_PrivateKey(in.get(), nullptr, noPassphrase, nullptr));
  if (!key) {
    ERR_clear_error();
    return std::unexpected(errors::Error("tls: failed to parse private key"));
  }
  if (X509_check_private_key(chain.front().get(), key.get()) != 1) {
    ERR_clear_error();
    return std::unexpected(errors::Error("tls: private key does not match public key"));
  }

  std::string chain_pem;
  for (const X509Ptr& cert : chain) chain_pem += certToPEM(cert.get());
  BioPtr out(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long len = BIO_get_mem_data(out.get(), &data);
  KeyPair pair{std::move(chain_pem), Secret(std::string(data, static_cast<size_t>(len)))};
  openssl::Wipe(data, static_cast<size_t>(len));
  return pair;
}

// OpenSSL settings applied to every TLS context the process makes from now on:
// no protocol version but TLS 1.3. (gRPC sets the lowest and highest version
// itself, which would override a minimum; disabled protocols stay disabled.)
// The section replaces the system's default one, so it restates the security
// level that Debian's default sets (no RSA keys below 2048 bits).
constexpr std::string_view kTLS13Only =
    "openssl_conf = kestrune_openssl\n"
    "[kestrune_openssl]\n"
    "ssl_conf = kestrune_ssl\n"
    "[kestrune_ssl]\n"
    "system_default = kestrune_tls\n"
    "[kestrune_tls]\n"
    "Protocol = -ALL, TLSv1.3\n"
    "CipherString = DEFAULT:@SECLEVEL=2\n";

// Loads kTLS13Only once per process, after OpenSSL's own configuration file
// so that the file cannot undo it.
errors::Status restrictToTLS13() {
  static const errors::Status status = []() -> errors::Status {
    const auto fail = [](std::string_view what) {
      return std::unexpected(errors::Errorf("failed to restrict TLS to version 1.3: {}",
                                            openssl::TakeOldestError(what)));
    };
    if (OPENSSL_init_ssl(OPENSSL_INIT_LOAD_CONFIG, nullptr) != 1)
      return fail("initialisation failed");
    ConfPtr conf(NCONF_new(nullptr));
    BioPtr in(BIO_new_mem_buf(kTLS13Only.data(), static_cast<int>(kTLS13Only.size())));
    long error_line = 0;
    if (!conf || !in || NCONF_load_bio(conf.get(), in.get(), &error_line) != 1)
      return fail("bad settings");
    if (CONF_modules_load(conf.get(), nullptr, 0) != 1) return fail("settings not applied");
    return {};
  }();
  return status;
}

}  // namespace

errors::Status CheckServerKeyPair(std::string_view cert_pem, std::string_view key_pem) {
  const Secret key(std::string{key_pem});
  if (auto pair = parseKeyPair(cert_pem, key); !pair) return std::unexpected(pair.error());
  return {};
}

errors::Status CheckClientCABundle(std::string_view bundle_pem) {
  if (parseCertificates(bundle_pem).empty()) return std::unexpected(errAppendClientCACert);
  return {};
}

errors::Result<std::unique_ptr<Server>> NewMTLSServer(const MTLSServerConfig& cfg,
                                                      std::vector<ServerOption> opts) {
  auto bundle = lib::file::ReadFile(cfg.ClientsCACertPath);
  if (!bundle) {
    return std::unexpected(errors::Wrapf(bundle.error(),
                                         "failed to read clients CA certificate from {}",
                                         errors::Quote(cfg.ClientsCACertPath)));
  }
  const std::vector<X509Ptr> pool = parseCertificates(*bundle);
  if (pool.empty()) {
    return std::unexpected(errors::Wrapf(errAppendClientCACert,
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
  const Secret key_pem(std::move(*key_file));
  auto pair = parseKeyPair(*cert_pem, key_pem);
  if (!pair) return keyPairError(pair.error());

  if (auto restricted = restrictToTLS13(); !restricted) return std::unexpected(restricted.error());

  ::grpc::SslServerCredentialsOptions tls(
      GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
  for (const X509Ptr& ca : pool) tls.pem_root_certs += certToPEM(ca.get());
  tls.pem_key_cert_pairs.push_back({pair->key_pem.text(), pair->chain_pem});
  std::shared_ptr<::grpc::ServerCredentials> credentials = ::grpc::SslServerCredentials(tls);
  std::string& key_copy = tls.pem_key_cert_pairs.front().private_key;
  openssl::Wipe(key_copy);
  return std::make_unique<Server>(std::move(credentials), std::move(opts));
}

errors::Result<std::unique_ptr<Server>> NewTLSServerWithFallback(const log::Logger& log,
                                                                 const MTLSServerConfig& cfg) {
  struct stat status {};
  if (::stat(cfg.CertPath.c_str(), &status) != 0) {
    const int errnum = errno;
    if (errnum != ENOENT) {
      return std::unexpected(errors::Wrapf(errors::Error::FromErrno("stat", cfg.CertPath, errnum),
                                           "failed to stat mTLS server certificate"));
    }
    log.Info("mTLS certificates not found, starting insecure GRPC-server");
    return std::make_unique<Server>(::grpc::InsecureServerCredentials(),
                                    std::vector<ServerOption>{});
  }
  log.Info("mTLS certificates found, starting secure GRPC-server");
  auto server = NewMTLSServer(cfg);
  if (!server)
    return std::unexpected(errors::Wrapf(server.error(), "failed to create mTLS GRPC-server"));
  return server;
}

}  // namespace kestrune::lib::grpcutil
