/*
 * Makes RSA keys and X.509 certificates with OpenSSL and hands them over as PEM text. NewCA and
 * NewLeaf only fill in options for NewCert, which parses the issuer's PEM, builds the certificate
 * field by field and signs it last. OpenSSL objects live no longer than a call, so PEM strings are
 * all that passes from one step to the next. Failures are caught by Check, which ends the process,
 * so no function reports an error to its caller.
 */
#include "testing/testpki.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <vector>

#include "lib/pkg/openssl/openssl.h"

namespace kestrune::testing {
namespace {

using lib::openssl::Ptr;
using BioPtr = Ptr<BIO, BIO_free_all>;
using PkeyPtr = Ptr<EVP_PKEY, EVP_PKEY_free>;
using X509Ptr = Ptr<X509, X509_free>;
using ExtensionPtr = Ptr<X509_EXTENSION, X509_EXTENSION_free>;
using BignumPtr = Ptr<BIGNUM, BN_free>;

// Ends the process with `what` and the OpenSSL error queue when !ok.
void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "testpki: %s failed\n", what);
  ERR_print_errors_fp(stderr);
  std::abort();
}

// With data, the BIO reads straight from the caller's bytes without a copy, so they must outlive
// it; without data, it is an empty buffer that grows as it is written.
BioPtr MemoryBio(std::string_view data = {}) {
  BioPtr bio(data.empty() ? BIO_new(BIO_s_mem())
                          : BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
  Check(bio != nullptr, "BIO_new");
  return bio;
}

std::string Contents(BIO* bio) {
  char* data = nullptr;
  // `data` points into the BIO's own buffer, so the bytes are copied out before the BIO is freed.
  const long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(size));
}

PkeyPtr GenerateKey(int bits) {
  PkeyPtr key(EVP_RSA_gen(static_cast<unsigned>(bits)));
  Check(key != nullptr, "EVP_RSA_gen");
  return key;
}

PkeyPtr ReadKey(std::string_view pem) {
  auto bio = MemoryBio(pem);
  PkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  Check(key != nullptr, "PEM_read_bio_PrivateKey");
  return key;
}

X509Ptr ReadCert(std::string_view pem) {
  auto bio = MemoryBio(pem);
  X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  Check(cert != nullptr, "PEM_read_bio_X509");
  return cert;
}

// The traditional form begins with "BEGIN RSA PRIVATE KEY"; ToPkcs8Pem writes the same key as
// "BEGIN PRIVATE KEY".
std::string Pkcs1Pem(EVP_PKEY* key) {
  auto bio = MemoryBio();
  Check(PEM_write_bio_PrivateKey_traditional(bio.get(), key, nullptr, nullptr, 0, nullptr,
                                             nullptr) == 1,
        "PEM_write_bio_PrivateKey_traditional");
  return Contents(bio.get());
}

void AddExtension(X509* cert, X509V3_CTX* ctx, int nid, const std::string& value) {
  ExtensionPtr extension(X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str()));
  Check(extension != nullptr, "X509V3_EXT_conf_nid");
  // X509_add_ext stores a copy, so `extension` still frees its own object; -1 appends at the end.
  Check(X509_add_ext(cert, extension.get(), -1) == 1, "X509_add_ext");
}

void SetRandomSerial(X509* cert) {
  BignumPtr serial(BN_new());
  // 127 bits fit in 16 bytes with the top bit clear, so the number stays positive without an extra
  // byte.
  Check(serial != nullptr && BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1,
        "BN_rand");
  Check(BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert)) != nullptr,
        "BN_to_ASN1_INTEGER");
}

}  // namespace

std::string NewRsaKeyPem(int bits) { return Pkcs1Pem(GenerateKey(bits).get()); }

const std::string& SharedRsaKeyPem() {
  // Generated on the first call and then kept, as making an RSA key is slow.
  static const std::string key = NewRsaKeyPem();
  return key;
}

std::string ToPkcs8Pem(std::string_view pkcs1_pem) {
  auto key = ReadKey(pkcs1_pem);
  auto bio = MemoryBio();
  Check(PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "PEM_write_bio_PrivateKey");
  return Contents(bio.get());
}

KeyPair NewCert(const CertOptions& opts, const KeyPair* issuer) {
  PkeyPtr key = opts.key_pem.empty() ? GenerateKey(2048) : ReadKey(opts.key_pem);
  // Without an issuer both pointers stay null, and the certificate names and signs itself. With
  // one, its `key_pem` must be the private key of its `cert_pem`.
  X509Ptr issuer_cert = issuer != nullptr ? ReadCert(issuer->cert_pem) : nullptr;
  PkeyPtr issuer_key = issuer != nullptr ? ReadKey(issuer->key_pem) : nullptr;

  X509Ptr cert(X509_new());
  Check(cert != nullptr && X509_set_version(cert.get(), X509_VERSION_3) == 1, "X509_set_version");
  SetRandomSerial(cert.get());
  // The counts are taken as seconds from now, so a negative one lies in the past.
  Check(X509_gmtime_adj(X509_getm_notBefore(cert.get()), opts.not_before.count()) != nullptr &&
            X509_gmtime_adj(X509_getm_notAfter(cert.get()), opts.not_after.count()) != nullptr,
        "X509_gmtime_adj");
  X509_NAME* subject = X509_get_subject_name(cert.get());
  Check(X509_NAME_add_entry_by_NID(subject, NID_commonName, MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(opts.cn.data()),
                                   static_cast<int>(opts.cn.size()), -1, 0) == 1,
        "X509_NAME_add_entry_by_NID");
  Check(X509_set_issuer_name(cert.get(),
                             issuer_cert ? X509_get_subject_name(issuer_cert.get()) : subject) == 1,
        "X509_set_issuer_name");
  // Must come before the subject key identifier below, whose "hash" is computed from this key.
  Check(X509_set_pubkey(cert.get(), key.get()) == 1, "X509_set_pubkey");

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer_cert ? issuer_cert.get() : cert.get(), cert.get(), nullptr, nullptr,
                 0);
  if (opts.basic_constraints) {
    AddExtension(cert.get(), &ctx, NID_basic_constraints,
                 opts.is_ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  }
  // A given `key_usage` is used as it stands, even for a CA; otherwise `is_ca` picks the default.
  AddExtension(cert.get(), &ctx, NID_key_usage,
               !opts.key_usage.empty() ? opts.key_usage
               : opts.is_ca            ? "critical,digitalSignature,keyCertSign,cRLSign"
                                       : "critical,digitalSignature,keyEncipherment");
  AddExtension(cert.get(), &ctx, NID_subject_key_identifier, "hash");
  // Taken from the issuer's subject key identifier; "always" makes it an error when the issuer has
  // none.
  if (issuer_cert) AddExtension(cert.get(), &ctx, NID_authority_key_identifier, "keyid:always");
  std::vector<std::string> usages;
  if (opts.client_auth) usages.emplace_back("clientAuth");
  if (opts.server_auth) usages.emplace_back("serverAuth");
  if (!usages.empty()) {
    AddExtension(cert.get(), &ctx, NID_ext_key_usage,
                 usages.size() == 2 ? usages[0] + "," + usages[1] : usages[0]);
  }
  // Given names replace the default; without them, only a server certificate gets any.
  if (!opts.alt_names.empty()) {
    AddExtension(cert.get(), &ctx, NID_subject_alt_name, opts.alt_names);
  } else if (opts.server_auth) {
    AddExtension(cert.get(), &ctx, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
  }
  const EVP_MD* digest = EVP_get_digestbyname(opts.digest.c_str());
  Check(digest != nullptr, "EVP_get_digestbyname");
  // Comes last because the signature covers everything set above. X509_sign returns the
  // signature's length, so success is any positive number.
  Check(X509_sign(cert.get(), issuer_key ? issuer_key.get() : key.get(), digest) > 0, "X509_sign");

  auto bio = MemoryBio();
  Check(PEM_write_bio_X509(bio.get(), cert.get()) == 1, "PEM_write_bio_X509");
  // A given key goes back as the text it came in, so PKCS#8 input stays PKCS#8.
  return KeyPair{Contents(bio.get()), opts.key_pem.empty() ? Pkcs1Pem(key.get()) : opts.key_pem};
}

KeyPair NewCA(std::string_view cn, std::string_view key_pem) {
  return NewCert(
      CertOptions{.cn = std::string(cn), .is_ca = true, .key_pem = std::string(key_pem)});
}

KeyPair NewLeaf(std::string_view cn, const KeyPair& issuer, bool client_auth, bool server_auth,
                std::string_view key_pem) {
  return NewCert(CertOptions{.cn = std::string(cn),
                             .client_auth = client_auth,
                             .server_auth = server_auth,
                             .key_pem = std::string(key_pem)},
                 &issuer);
}

std::string CertTimeText(std::string_view cert_pem, Validity which) {
  const X509Ptr cert = ReadCert(cert_pem);
  // `time` points into `cert`, which must stay alive until the conversion is done.
  const ASN1_TIME* time = which == Validity::kNotAfter ? X509_get0_notAfter(cert.get())
                                                       : X509_get0_notBefore(cert.get());
  std::tm tm{};
  Check(ASN1_TIME_to_tm(time, &tm) == 1, "ASN1_TIME_to_tm");
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

}  // namespace kestrune::testing
