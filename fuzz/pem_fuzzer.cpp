// Fuzzes the PEM decoders of the PKI library and the public-key encoder of the
// key-pair check: any input must be decoded or refused with one of the fixed
// errors, leaving no OpenSSL error behind, and whatever decodes must encode
// back consistently.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pki/pkg/pki/internal/pem.h"
#include "pki/pkg/pki/pki.h"

namespace {

using namespace kestrune;

void check(bool condition, const char* what) {
  if (!condition) {
    fprintf(stderr, "check failed: %s\n", what);
    abort();
  }
}

// A PEM block of any bytes reads back as the same bytes.
void checkBlockRoundTrip(std::string_view bytes) {
  for (const std::string_view label : {"CERTIFICATE", "RSA PRIVATE KEY", "X"}) {
    const std::string block = pki::encodePEMBlock(label, bytes);
    const auto decoded = pki::decodeFirstPEMBlock(block);
    check(decoded.has_value() && *decoded == bytes, "encoded PEM block decodes to its bytes");
    const auto after_text = pki::decodeFirstPEMBlock("text before\n" + block + "text after");
    check(after_text.has_value() && *after_text == bytes, "text around a block is skipped");
  }
}

void checkCertificate(std::string_view data, bool has_block) {
  auto cert = pki::DecodeCertPEM(data);
  if (!cert) {
    check(cert.error().Is(has_block ? pki::errParsingDecodedCertificate
                                    : pki::errDecodingCertificate),
          "certificate decoder fails with its fixed error");
    return;
  }
  check(has_block, "a decoded certificate came from a PEM block");
  (void)pki::SubjectCommonName(**cert);
}

// A decoded private key's public half encodes as a "PUBLIC KEY" block of a
// SubjectPublicKeyInfo that holds that same public key.
void checkPrivateKey(std::string_view data, bool has_block) {
  auto key = pki::DecodePrivateKeyPEM(data);
  if (!key) {
    check(key.error().Is(has_block ? pki::errParsingDecodedPrivateKey : pki::errDecodingPrivateKey),
          "key decoder fails with its fixed error");
    return;
  }
  check(has_block, "a decoded key came from a PEM block");
  auto pem = pki::EncodePublicKeyPEM(key->get());
  check(pem.has_value(), "the public half of a decoded key encodes");
  check(pem->starts_with("-----BEGIN PUBLIC KEY-----\n") &&
            pem->ends_with("-----END PUBLIC KEY-----\n"),
        "public key PEM has its label");
  const auto der = pki::decodeFirstPEMBlock(*pem);
  check(der.has_value(), "public key PEM decodes");
  const auto* p = reinterpret_cast<const unsigned char*>(der->data());
  EVP_PKEY* pub = d2i_PUBKEY(nullptr, &p, static_cast<long>(der->size()));
  check(pub != nullptr, "public key DER parses");
  check(EVP_PKEY_eq(pub, key->get()) == 1, "public key matches the private key");
  EVP_PKEY_free(pub);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const bool has_block = pki::decodeFirstPEMBlock(input).has_value();
  checkCertificate(input, has_block);
  checkPrivateKey(input, has_block);
  checkBlockRoundTrip(input);
  // Errors left on the thread's OpenSSL queue would confuse the next OpenSSL
  // call on this thread, a TLS read of the RPC server among them.
  check(ERR_peek_error() == 0, "the decoders leave the OpenSSL error queue empty");
  check(pki::EncodePublicKeyPEM(nullptr).error().Is(pki::errEncodingEmptyPublicKey),
        "no key fails with its fixed error");
  return 0;
}
