// The server's key is read with OpenSSL's RSA structure when it is a plain
// PKCS #1 block (d2i_RSAPrivateKey: a few microseconds, where the generic PEM
// key reader of OpenSSL 3.0 takes about half a millisecond). OpenSSL 3.0
// marks that low-level interface deprecated.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "pki/pkg/pki/servertls.h"

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/conf.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <array>
#include <optional>
#include <string>
#include <utility>

namespace kestrune::pki {
namespace {

using errors::Error;
using BioPtr = lib::openssl::Ptr<BIO, BIO_free>;
using ConfPtr = lib::openssl::Ptr<CONF, NCONF_free>;
using SSLCtxPtr = lib::openssl::Ptr<SSL_CTX, SSL_CTX_free>;
using SSLConfCtxPtr = lib::openssl::Ptr<SSL_CONF_CTX, SSL_CONF_CTX_free>;
using StoreCtxPtr = lib::openssl::Ptr<X509_STORE_CTX, X509_STORE_CTX_free>;

// ---- PEM blocks, as OpenSSL's PEM reader (which gRPC uses) finds them ----

// One PEM block: its label, its header lines and its decoded body.
struct PEMBlock {
  std::string_view name;
  std::string_view header;
  const unsigned char* data;
  long len;
};

// A read-only memory BIO over `text`.
BioPtr readerOf(std::string_view text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// Calls `visit` with every PEM block of `pem` (and the BIO reading it), in
// order, until it returns false; damaged blocks and text between blocks are
// skipped. Decoded bodies are cleansed once visited, since a block may hold a
// private key.
template <typename Visit>
void forEachPEMBlock(std::string_view pem, Visit visit) {
  BioPtr in = readerOf(pem);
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
    const bool more = visit(PEMBlock{name, header, data, len}, in.get());
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_clear_free(data, static_cast<size_t>(len));
    if (!more) return;
  }
}

// The offset in the text of the memory BIO `in` (over `size` bytes) up to
// which it has been read.
size_t readUpTo(BIO* in, size_t size) {
  char* rest = nullptr;
  return size - static_cast<size_t>(BIO_get_mem_data(in, &rest));
}

// Every PEM block of `pem` that is a certificate ("CERTIFICATE", no headers)
// and parses, in order. `rejected` counts certificate blocks that did not
// parse; `ends` receives the offset just past each certificate's block.
std::vector<X509Ptr> parseCertificates(std::string_view pem, int* rejected = nullptr,
                                       std::vector<size_t>* ends = nullptr) {
  std::vector<X509Ptr> certs;
  forEachPEMBlock(pem, [&](const PEMBlock& block, BIO* in) {
    if (block.name != "CERTIFICATE" || !block.header.empty()) return true;
    const unsigned char* p = block.data;
    X509Ptr cert(d2i_X509(nullptr, &p, block.len));
    if (cert && p == block.data + block.len) {
      certs.push_back(std::move(cert));
      if (ends != nullptr) ends->push_back(readUpTo(in, pem.size()));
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
  forEachPEMBlock(pem, [&found](const PEMBlock& block, BIO*) {
    found = block.name == "PRIVATE KEY" || block.name.ends_with(" PRIVATE KEY");
    return !found;
  });
  return found;
}

// Never asks for a passphrase: an encrypted key does not load.
int noPassphrase(char*, int, int, void*) { return -1; }

using RSAPtr = lib::openssl::Ptr<RSA, RSA_free>;

// The key of `pem` when its first PEM block is a plain PKCS #1 RSA key
// ("RSA PRIVATE KEY", no headers, a body that is one RSAPrivateKey): the key
// OpenSSL's PEM key reader takes from such a document, found faster. Null
// otherwise.
EVPPKeyPtr plainPKCS1Key(std::string_view pem) {
  EVPPKeyPtr key;
  forEachPEMBlock(pem, [&key](const PEMBlock& block, BIO*) {
    if (block.name != "RSA PRIVATE KEY" || !block.header.empty()) return false;
    const unsigned char* p = block.data;
    RSAPtr rsa(d2i_RSAPrivateKey(nullptr, &p, block.len));
    if (rsa == nullptr || p != block.data + block.len) return false;
    key.reset(EVP_PKEY_new());
    if (key == nullptr || EVP_PKEY_assign_RSA(key.get(), rsa.get()) != 1) {
      key.reset();
      return false;
    }
    rsa.release();  // now owned by `key`
    return false;
  });
  ERR_clear_error();
  return key;
}

// The private key of `pem` as OpenSSL's PEM key reader (which gRPC uses)
// finds it; null when there is none it can read.
EVPPKeyPtr readPrivateKey(std::string_view pem) {
  if (EVPPKeyPtr key = plainPKCS1Key(pem)) return key;
  BioPtr in = readerOf(pem);
  EVPPKeyPtr key(PEM_read_bio_PrivateKey(in.get(), nullptr, noPassphrase, nullptr));
  ERR_clear_error();
  return key;
}

// ---- the security level, in an operator's words ----

// OpenSSL's bits of security per security level, from level 1.
constexpr std::array<int, 5> kSecurityBits = {80, 112, 128, 192, 256};
// The RSA, DSA and Diffie-Hellman key sizes that give them.
constexpr std::array<int, 5> kFieldKeyBits = {1024, 2048, 3072, 7680, 15360};

constexpr int kServerSecurityBits = kSecurityBits[kServerSecurityLevel - 1];

// The smallest size of `key`'s kind that the server's security level takes,
// when its kind has a known one.
std::optional<int> minimumKeyBits(const EVP_PKEY& key) {
  switch (EVP_PKEY_get_base_id(&key)) {
    case EVP_PKEY_RSA:
    case EVP_PKEY_RSA_PSS:
    case EVP_PKEY_DSA:
    case EVP_PKEY_DH:
    case EVP_PKEY_DHX:
      return kFieldKeyBits[kServerSecurityLevel - 1];
    case EVP_PKEY_EC:
      return 2 * kServerSecurityBits;
    default:
      return std::nullopt;
  }
}

// "key too small for the server's security level (1024 bits, at least 2048)"
// for the public key of `cert`.
Error keyTooSmall(const X509& cert) {
  const EVP_PKEY* key = X509_get0_pubkey(&cert);
  if (key == nullptr) return Error("key too small for the server's security level (unknown key)");
  if (const std::optional<int> minimum = minimumKeyBits(*key)) {
    return errors::Errorf("key too small for the server's security level ({} bits, at least {})",
                          EVP_PKEY_get_bits(key), *minimum);
  }
  return errors::Errorf(
      "key too small for the server's security level ({} bits of security, at least {})",
      EVP_PKEY_get_security_bits(key), kServerSecurityBits);
}

// "signature algorithm too weak for the server's security level
// (sha1WithRSAEncryption)" for the signature of `cert`.
Error signatureTooWeak(const X509& cert) {
  const char* name = OBJ_nid2ln(X509_get_signature_nid(&cert));
  return errors::Errorf("signature algorithm too weak for the server's security level ({})",
                        name != nullptr ? name : "unknown");
}

// The subject of `cert` as RFC 2253 text ("CN=mtls-cluster-ca").
std::string subjectOf(const X509& cert) {
  BioPtr out(BIO_new(BIO_s_mem()));
  X509_NAME_print_ex(out.get(), X509_get_subject_name(&cert), 0, XN_FLAG_RFC2253);
  char* data = nullptr;
  const long len = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

// `reason`, preceded by "CA \"<subject of ca>\"<where>: ".
Error aboutCA(const X509& ca, std::string_view where, const Error& reason) {
  return errors::Wrapf(reason, "CA {}{}", errors::Quote(subjectOf(ca)), where);
}

// The refusal of `cert` by the OpenSSL call that just failed, in an
// operator's words when it is the security level's.
Error refusal(const X509& cert) {
  const int reason = ERR_GET_REASON(ERR_peek_last_error());
  if (reason == SSL_R_EE_KEY_TOO_SMALL || reason == SSL_R_CA_KEY_TOO_SMALL) {
    ERR_clear_error();
    return keyTooSmall(cert);
  }
  if (reason == SSL_R_CA_MD_TOO_WEAK) {
    ERR_clear_error();
    return signatureTooWeak(cert);
  }
  return errors::Errorf("tls: {}", lib::openssl::TakeNewestError("the certificate is refused"));
}

// Why `ca` cannot issue the certificates of clients, for a CA that the
// handshake refuses as one.
std::string whyNoClientIssuer(X509& ca) {
  const uint32_t flags = X509_get_extension_flags(&ca);
  if (X509_check_ca(&ca) == 0) {
    if ((flags & EXFLAG_KUSAGE) != 0 && (X509_get_key_usage(&ca) & KU_KEY_CERT_SIGN) == 0)
      return "its key usage does not include certificate signing";
    return "not a CA certificate";
  }
  if ((flags & EXFLAG_XKUSAGE) != 0 && (X509_get_extended_key_usage(&ca) & XKU_SSL_CLIENT) == 0)
    return "its extended key usage does not include client authentication";
  return "its Netscape certificate type does not include SSL CA";
}

// ---- the server's contexts ----

// The settings of every TLS context of the server, as OpenSSL configuration
// commands: TLS 1.3 only (gRPC sets the lowest and highest version itself,
// which would override a minimum; disabled protocols stay disabled), and the
// security level.
std::array<std::pair<std::string, std::string>, 2> serverTLSSettings() {
  return {{{"Protocol", "-ALL, TLSv1.3"},
           {"CipherString", fmt::format("DEFAULT:@SECLEVEL={}", kServerSecurityLevel)}}};
}

// The settings as an OpenSSL configuration file whose system default section
// they are. That section replaces the system's default one.
std::string serverTLSConfiguration() {
  std::string conf =
      "openssl_conf = kestrune_openssl\n"
      "[kestrune_openssl]\n"
      "ssl_conf = kestrune_ssl\n"
      "[kestrune_ssl]\n"
      "system_default = kestrune_tls\n"
      "[kestrune_tls]\n";
  for (const auto& [name, value] : serverTLSSettings()) conf += name + " = " + value + "\n";
  return conf;
}

// A TLS context as gRPC makes the server's (with TLS_method), with the
// server's settings applied as OpenSSL applies a configuration file's.
errors::Result<SSLCtxPtr> newServerContext() {
  const auto fail = [](std::string_view what) {
    return std::unexpected(errors::Errorf("tls: {}", lib::openssl::TakeOldestError(what)));
  };
  SSLCtxPtr ctx(SSL_CTX_new(TLS_method()));
  SSLConfCtxPtr conf(SSL_CONF_CTX_new());
  if (!ctx || !conf) return fail("out of memory");
  SSL_CONF_CTX_set_flags(conf.get(),
                         SSL_CONF_FLAG_FILE | SSL_CONF_FLAG_SERVER | SSL_CONF_FLAG_CLIENT);
  SSL_CONF_CTX_set_ssl_ctx(conf.get(), ctx.get());
  for (const auto& [name, value] : serverTLSSettings()) {
    if (SSL_CONF_cmd(conf.get(), name.c_str(), value.c_str()) <= 0) return fail("bad settings");
  }
  if (SSL_CONF_CTX_finish(conf.get()) != 1) return fail("settings not applied");
  return ctx;
}

// The certificates the server sends after its own in every handshake, as
// OpenSSL picks them: the rest of `chain` when there is one, otherwise the
// issuers it finds for the server's certificate in the context's store
// (which holds the client CAs), whether or not they lead to a root. The
// store context keeps the found certificates alive.
std::vector<X509*> sentChain(SSL_CTX* ctx, const std::vector<X509Ptr>& chain, StoreCtxPtr& built) {
  std::vector<X509*> sent;
  if (chain.size() > 1) {
    for (size_t i = 1; i < chain.size(); ++i) sent.push_back(chain[i].get());
    return sent;
  }
  built.reset(X509_STORE_CTX_new());
  if (!built || X509_STORE_CTX_init(built.get(), SSL_CTX_get_cert_store(ctx), chain.front().get(),
                                    nullptr) != 1) {
    ERR_clear_error();
    return sent;
  }
  (void)X509_verify_cert(built.get());  // builds what it can; only the chain matters here
  ERR_clear_error();
  const STACK_OF(X509)* found = X509_STORE_CTX_get0_chain(built.get());
  for (int i = 1; found != nullptr && i < sk_X509_num(found); ++i) {
    sent.push_back(sk_X509_value(found, i));
  }
  return sent;
}

}  // namespace

errors::Result<ServerKeyPair> LoadServerKeyPair(std::string_view cert_pem,
                                                std::string_view key_pem) {
  int rejected = 0;
  ServerKeyPair pair{parseCertificates(cert_pem, &rejected), nullptr};
  if (rejected > 0) return std::unexpected(Error("tls: failed to parse certificate"));
  if (pair.Chain.empty())
    return std::unexpected(
        Error("tls: failed to find any certificate PEM data in certificate input"));

  if (!hasPrivateKeyBlock(key_pem)) {
    return std::unexpected(Error("tls: failed to find any PEM data in key input"));
  }
  pair.Key = readPrivateKey(key_pem);
  if (!pair.Key) return std::unexpected(Error("tls: failed to parse private key"));
  if (X509_check_private_key(pair.Chain.front().get(), pair.Key.get()) != 1) {
    ERR_clear_error();
    return std::unexpected(Error("tls: private key does not match public key"));
  }
  return pair;
}

std::vector<X509Ptr> ClientCACertificates(std::string_view pem, std::vector<size_t>* ends) {
  return parseCertificates(pem, nullptr, ends);
}

errors::Result<std::vector<X509Ptr>> LoadClientCAs(std::string_view bundle_pem) {
  std::vector<X509Ptr> cas = parseCertificates(bundle_pem);
  if (auto usable = CheckAnyClientCA(cas); !usable) return std::unexpected(usable.error());
  return cas;
}

errors::Status CheckAnyClientCA(std::span<const X509Ptr> cas) {
  if (cas.empty()) return std::unexpected(errAppendClientCACert);
  std::optional<Error> first_refusal;
  for (const X509Ptr& ca : cas) {
    auto usable = CheckClientCA(*ca);
    if (usable) return {};
    if (!first_refusal) first_refusal = aboutCA(*ca, "", usable.error());
  }
  return std::unexpected(*first_refusal);
}

errors::Status CheckClientCA(const X509& ca) {
  const EVP_PKEY* key = X509_get0_pubkey(&ca);
  if (key == nullptr || EVP_PKEY_get_security_bits(key) < kServerSecurityBits) {
    ERR_clear_error();
    return std::unexpected(keyTooSmall(ca));
  }
  // The extension checks cache what they find in the certificate.
  X509& cached = const_cast<X509&>(ca);
  if (X509_check_purpose(&cached, X509_PURPOSE_SSL_CLIENT, /*require_ca=*/1) == 0) {
    ERR_clear_error();
    return std::unexpected(errors::Errorf("not usable as an issuer of client certificates: {}",
                                          whyNoClientIssuer(cached)));
  }
  return {};
}

errors::Status CheckClientCAs(std::span<const X509Ptr> cas) {
  for (size_t i = 0; i < cas.size(); ++i) {
    if (auto usable = CheckClientCA(*cas[i]); !usable) {
      return std::unexpected(i == 0 ? usable.error() : aboutCA(*cas[i], "", usable.error()));
    }
  }
  return {};
}

errors::Status CheckServerContext(const ServerKeyPair& pair, std::span<const X509Ptr> client_cas) {
  auto ctx = newServerContext();
  if (!ctx) return std::unexpected(ctx.error());
  X509_STORE* store = SSL_CTX_get_cert_store(ctx->get());
  for (const X509Ptr& ca : client_cas) X509_STORE_add_cert(store, ca.get());
  ERR_clear_error();

  const X509& cert = *pair.Chain.front();
  if (SSL_CTX_use_certificate(ctx->get(), pair.Chain.front().get()) != 1) {
    return std::unexpected(refusal(cert));
  }
  if (SSL_CTX_use_PrivateKey(ctx->get(), pair.Key.get()) != 1 ||
      SSL_CTX_check_private_key(ctx->get()) != 1) {
    return std::unexpected(
        errors::Errorf("tls: {}", lib::openssl::TakeNewestError("the private key is refused")));
  }
  // In every handshake OpenSSL checks the certificates it sends after the
  // server's own as a chain certificate added here is checked.
  StoreCtxPtr built;
  for (X509* issuer : sentChain(ctx->get(), pair.Chain, built)) {
    if (SSL_CTX_add1_chain_cert(ctx->get(), issuer) != 1) {
      return std::unexpected(aboutCA(*issuer, " of its chain", refusal(*issuer)));
    }
  }
  return {};
}

errors::Status UseServerTLSSettings() {
  static const errors::Status status = []() -> errors::Status {
    const auto fail = [](std::string_view what) {
      return std::unexpected(errors::Errorf("failed to restrict TLS to version 1.3: {}",
                                            lib::openssl::TakeOldestError(what)));
    };
    if (OPENSSL_init_ssl(OPENSSL_INIT_LOAD_CONFIG, nullptr) != 1)
      return fail("initialisation failed");
    const std::string text = serverTLSConfiguration();
    ConfPtr conf(NCONF_new(nullptr));
    BioPtr in = readerOf(text);
    long error_line = 0;
    if (!conf || !in || NCONF_load_bio(conf.get(), in.get(), &error_line) != 1)
      return fail("bad settings");
    if (CONF_modules_load(conf.get(), nullptr, 0) != 1) return fail("settings not applied");
    return {};
  }();
  return status;
}

}  // namespace kestrune::pki
