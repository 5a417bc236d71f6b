// The key parser below works on OpenSSL's RSA structure: d2i_RSAPrivateKey
// reads exactly the PKCS #1 encoding (the generic decoders also take PKCS #8)
// and is fast, and RSA_get0_* give the parts for the consistency check.
// OpenSSL 3.0 marks that low-level interface deprecated.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "pki/pkg/pki/pki.h"

#include <fmt/format.h>
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "pki/pkg/pki/internal/certcheck.h"
#include "pki/pkg/pki/internal/pem.h"

namespace kestrune::pki {

namespace {

using errors::Error;

using RSAPtr = lib::openssl::Ptr<RSA, RSA_free>;
using BNCtxPtr = lib::openssl::Ptr<BN_CTX, BN_CTX_free>;

// Parses exactly one DER RSAPrivateKey (PKCS #1) filling all of `der`.
RSAPtr parsePKCS1(const std::string& der) {
  const auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
  const auto* end = cursor + der.size();
  RSAPtr rsa(d2i_RSAPrivateKey(nullptr, &cursor, static_cast<long>(der.size())));
  if (rsa == nullptr || cursor != end) return nullptr;
  return rsa;
}

// Whether (a · b) mod m is one.
bool isInverse(const BIGNUM* a, const BIGNUM* b, const BIGNUM* m, BIGNUM* scratch, BN_CTX* ctx) {
  return BN_mod_mul(scratch, a, b, m, ctx) == 1 && BN_is_one(scratch);
}

// Whether the parts of `rsa` agree: every prime is above one and the primes
// multiply to the modulus; the private exponent and every CRT exponent invert
// the public exponent modulo prime − 1; every CRT coefficient inverts the
// product of the primes before its own (q alone for the first) modulo its
// prime. These are a few multiplications, not a primality test.
bool isConsistent(const RSA* rsa) {
  const BIGNUM *n = nullptr, *e = nullptr, *d = nullptr;
  const BIGNUM *p = nullptr, *q = nullptr, *dmp1 = nullptr, *dmq1 = nullptr, *iqmp = nullptr;
  RSA_get0_key(rsa, &n, &e, &d);
  RSA_get0_factors(rsa, &p, &q);
  RSA_get0_crt_params(rsa, &dmp1, &dmq1, &iqmp);
  std::vector<const BIGNUM*> primes = {p, q};
  std::vector<const BIGNUM*> exponents = {dmp1, dmq1};
  std::vector<const BIGNUM*> coefficients = {iqmp};
  if (const int extra = RSA_get_multi_prime_extra_count(rsa); extra > 0) {
    const auto count = static_cast<size_t>(extra);
    primes.resize(2 + count);
    exponents.resize(2 + count);
    coefficients.resize(1 + count);
    if (RSA_get0_multi_prime_factors(rsa, primes.data() + 2) != 1 ||
        RSA_get0_multi_prime_crt_params(rsa, exponents.data() + 2, coefficients.data() + 1) != 1) {
      return false;
    }
  }
  for (const BIGNUM* value : {n, e, d}) {
    if (value == nullptr || BN_is_negative(value) || BN_is_zero(value)) return false;
  }
  if (BN_is_one(e)) return false;
  for (const auto* list : {&primes, &exponents, &coefficients}) {
    for (const BIGNUM* value : *list) {
      if (value == nullptr || BN_is_negative(value)) return false;
    }
  }

  BNCtxPtr ctx(BN_CTX_new());
  if (ctx == nullptr) return false;
  BN_CTX_start(ctx.get());
  BIGNUM* product = BN_CTX_get(ctx.get());
  BIGNUM* prime_minus_one = BN_CTX_get(ctx.get());
  BIGNUM* scratch = BN_CTX_get(ctx.get());
  bool consistent = scratch != nullptr && BN_one(product) == 1;
  for (size_t i = 0; consistent && i < primes.size(); ++i) {
    const BIGNUM* prime = primes[i];
    consistent = !BN_is_zero(prime) && !BN_is_one(prime) &&
                 BN_copy(prime_minus_one, prime) != nullptr &&
                 BN_sub_word(prime_minus_one, 1) == 1 &&
                 isInverse(d, e, prime_minus_one, scratch, ctx.get()) &&
                 isInverse(exponents[i], e, prime_minus_one, scratch, ctx.get());
    if (consistent && i == 1) consistent = isInverse(coefficients[0], q, p, scratch, ctx.get());
    if (consistent && i >= 2)
      consistent = isInverse(coefficients[i - 1], product, prime, scratch, ctx.get());
    consistent = consistent && BN_mul(product, product, prime, ctx.get()) == 1;
  }
  consistent = consistent && BN_cmp(product, n) == 0;
  BN_CTX_end(ctx.get());
  return consistent;
}

using Bytes = std::span<const unsigned char>;

// The universal DER element of type `tag` at the start of `rest`, header
// included, and its contents; `rest` then starts after it. Nullopt when there
// is no such element of definite length.
std::optional<std::pair<Bytes, Bytes>> takeElement(Bytes& rest, int tag) {
  const unsigned char* contents = rest.data();
  long length = 0;
  int found_tag = 0;
  int found_class = 0;
  const int form = ASN1_get_object(&contents, &length, &found_tag, &found_class,
                                   static_cast<long>(rest.size()));
  if ((form & 0x81) != 0 || found_tag != tag || found_class != V_ASN1_UNIVERSAL) {
    ERR_clear_error();
    return std::nullopt;
  }
  const auto header = static_cast<size_t>(contents - rest.data());
  const Bytes whole = rest.first(header + static_cast<size_t>(length));
  rest = rest.subspan(whole.size());
  return std::pair(whole, whole.subspan(header));
}

// The modulus and public exponent of the DER RSAPrivateKey `der`, as the
// bytes of their two INTEGER elements; empty when `der` does not begin so.
Bytes modulusAndExponentOfPrivate(Bytes der) {
  auto key = takeElement(der, V_ASN1_SEQUENCE);
  if (!key) return {};
  Bytes fields = key->second;
  if (!takeElement(fields, V_ASN1_INTEGER)) return {};  // the version
  const unsigned char* start = fields.data();
  if (!takeElement(fields, V_ASN1_INTEGER) || !takeElement(fields, V_ASN1_INTEGER)) return {};
  return Bytes(start, static_cast<size_t>(fields.data() - start));
}

// The modulus and public exponent of the DER RSAPublicKey `der`, which they
// must fill, as the bytes of their two INTEGER elements; empty otherwise.
Bytes modulusAndExponentOfPublic(Bytes der) {
  auto key = takeElement(der, V_ASN1_SEQUENCE);
  if (!key || !der.empty()) return {};
  Bytes fields = key->second;
  if (!takeElement(fields, V_ASN1_INTEGER) || !takeElement(fields, V_ASN1_INTEGER) ||
      !fields.empty()) {
    return {};
  }
  return key->second;
}

}  // namespace

bool HasPublicKeyOf(std::string_view key, const X509& cert) {
  ASN1_OBJECT* algorithm = nullptr;
  const unsigned char* public_key = nullptr;
  int public_key_size = 0;
  if (X509_PUBKEY_get0_param(&algorithm, &public_key,
                             &public_key_size, nullptr, X509_get_X509_PUBKEY(&cert)) != 1 ||
      OBJ_obj2nid(algorithm) != NID_rsaEncryption || public_key_size <= 0) {
    ERR_clear_error();
    return false;
  }
  const Bytes theirs =
      modulusAndExponentOfPublic(Bytes(public_key, static_cast<size_t>(public_key_size)));
  std::optional<std::string> der = decodeFirstPEMBlock(key);
  if (!der || theirs.empty()) return false;
  const lib::openssl::WipeOnExit wipe(*der);
  const Bytes mine = modulusAndExponentOfPrivate(
      Bytes(reinterpret_cast<const unsigned char*>(der->data()), der->size()));
  return !mine.empty() && std::ranges::equal(mine, theirs);
}

errors::Result<X509Ptr> DecodeCertPEM(std::string_view cert) {
  std::optional<std::string> der = decodeFirstPEMBlock(cert);
  if (!der) return std::unexpected(errDecodingCertificate);
  // The block may hold a key delivered in the wrong field.
  const lib::openssl::WipeOnExit wipe(*der);
  const auto* cursor = reinterpret_cast<const unsigned char*>(der->data());
  const auto* end = cursor + der->size();
  X509Ptr parsed(d2i_X509(nullptr, &cursor, static_cast<long>(der->size())));
  if (parsed == nullptr || cursor != end) {
    ERR_clear_error();
    return std::unexpected(errParsingDecodedCertificate);
  }
  return parsed;
}

errors::Result<EVPPKeyPtr> DecodePrivateKeyPEM(std::string_view key) {
  std::optional<std::string> der = decodeFirstPEMBlock(key);
  if (!der) return std::unexpected(errDecodingPrivateKey);
  const lib::openssl::WipeOnExit wipe(*der);
  RSAPtr rsa = parsePKCS1(*der);
  EVPPKeyPtr parsed(rsa != nullptr && isConsistent(rsa.get()) ? EVP_PKEY_new() : nullptr);
  if (parsed == nullptr || EVP_PKEY_assign(parsed.get(), EVP_PKEY_RSA, rsa.get()) != 1) {
    ERR_clear_error();
    return std::unexpected(errParsingDecodedPrivateKey);
  }
  rsa.release();  // now owned by `parsed`
  return parsed;
}

errors::Result<std::string> EncodePublicKeyPEM(const EVP_PKEY* key) {
  if (key == nullptr) return std::unexpected(errEncodingEmptyPublicKey);
  unsigned char* der = nullptr;
  const int size = i2d_PUBKEY(key, &der);
  if (size <= 0) {
    return std::unexpected(
        errors::Wrapf(Error(lib::openssl::TakeNewestError("unknown OpenSSL error")),
                      "unable to marshal public rsa key to der bytes"));
  }
  std::string pem = encodePEMBlock(
      "PUBLIC KEY",
      std::string_view(reinterpret_cast<const char*>(der), static_cast<size_t>(size)));
  OPENSSL_free(der);
  return pem;
}

errors::Result<std::string> SubjectCommonName(const X509& cert) {
  return commonNameOf(*X509_get_subject_name(&cert));
}

errors::Status CheckCert(const CheckAndWriteCertOpts& opts) {
  auto cn = CertCommonNamePEM(opts.Contents);
  if (!cn) return std::unexpected(errors::Wrapf(cn.error(), "error checking cert"));
  if (*cn != opts.ExpectedCN) {
    return std::unexpected(errors::Errorf("got invalid CN for {}: wanted {} but got {}",
                                          opts.FileName, opts.ExpectedCN, *cn));
  }
  return {};
}

namespace {

// One file for a sink, its errors after "error writing <path> <what>".
lib::file::FileWrite fileWrite(const std::string& path, std::string_view contents, mode_t mode,
                               std::string_view what) {
  return {path, contents, mode, fmt::format("error writing {} {}", path, what)};
}

errors::Status checkKey(std::string_view contents) {
  if (auto key = DecodePrivateKeyPEM(contents); !key) {
    return std::unexpected(errors::Wrapf(key.error(), "error checking key"));
  }
  return {};
}

errors::Result<std::string> checkKeypair(std::string_view private_key) {
  auto key = DecodePrivateKeyPEM(private_key);
  if (!key)
    return std::unexpected(errors::Wrapf(key.error(), "error checking private key of a keypair"));
  // The encoder writes only the public half (modulus and public exponent).
  auto public_pem = EncodePublicKeyPEM(key->get());
  if (!public_pem) {
    return std::unexpected(
        errors::Wrapf(public_pem.error(), "error encoding a public key from a private key"));
  }
  return public_pem;
}

}  // namespace

errors::Status CheckAndWriteCert(const CheckAndWriteCertOpts& opts, lib::file::FileSink& sink) {
  if (auto checked = CheckCert(opts); !checked) return checked;
  const lib::file::FileWrite file = fileWrite(opts.FileName, opts.Contents, CertsPerm, "certificate");
  return sink.Add({&file, 1});
}

errors::Status CheckAndWriteKey(const CheckAndWriteKeyOpts& opts, lib::file::FileSink& sink) {
  if (auto checked = checkKey(opts.Contents); !checked) return checked;
  const lib::file::FileWrite file = fileWrite(opts.FileName, opts.Contents, KeysPerm, "key");
  return sink.Add({&file, 1});
}

errors::Status CheckAndWriteKeypair(const CheckAndWriteKeypairOpts& opts,
                                    lib::file::FileSink& sink) {
  auto public_pem = checkKeypair(opts.PrivateKeyContents);
  if (!public_pem) return std::unexpected(public_pem.error());
  const std::array<lib::file::FileWrite, 2> pair = {
      fileWrite(opts.PrivateKeyFileName, opts.PrivateKeyContents, KeysPerm, "private key"),
      fileWrite(opts.PublicKeyFileName, *public_pem, KeysPerm, "public key")};
  return sink.Add(pair);
}

std::string SHA256Hex(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  std::string hex;
  hex.reserve(2 * sizeof digest);
  for (const unsigned char byte : digest) fmt::format_to(std::back_inserter(hex), "{:02x}", byte);
  return hex;
}

}  // namespace kestrune::pki
