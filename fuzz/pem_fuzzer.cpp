// Fuzzes the PEM decoders of the PKI library and the public-key encoder of the
// key-pair check: any input must be decoded or refused with one of the fixed
// errors, leaving no OpenSSL error behind, and whatever decodes must encode
// back consistently.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "pki/pkg/pki/internal/pem.h"
#include "pki/pkg/pki/pki.h"

namespace {

using namespace kestrune;

// A PEM block of any bytes reads back as the same bytes.
void checkBlockRoundTrip(std::string_view bytes) {
  for (const std::string_view label : {"CERTIFICATE", "RSA PRIVATE KEY", "X"}) {
    const std::string block = pki::encodePEMBlock(label, bytes);
    const auto decoded = pki::decodeFirstPEMBlock(block);
    fuzz::Check(decoded.has_value() && *decoded == bytes, "encoded PEM block decodes to its bytes");
    const auto after_text = pki::decodeFirstPEMBlock("text before\n" + block + "text after");
    fuzz::Check(after_text.has_value() && *after_text == bytes, "text around a block is skipped");
  }
}

void checkCertificate(std::string_view data, bool has_block) {
  auto cert = pki::DecodeCertPEM(data);
  if (!cert) {
    fuzz::Check(cert.error().Is(has_block ? pki::errParsingDecodedCertificate
                                          : pki::errDecodingCertificate),
                "certificate decoder fails with its fixed error");
    return;
  }
  fuzz::Check(has_block, "a decoded certificate came from a PEM block");
  (void)pki::SubjectCommonName(**cert);
}

// A decoded private key's public half encodes as a "PUBLIC KEY" block of a
// SubjectPublicKeyInfo that holds that same public key.
void checkPrivateKey(std::string_view data, bool has_block) {
  auto key = pki::DecodePrivateKeyPEM(data);
  if (!key) {
    fuzz::Check(
        key.error().Is(has_block ? pki::errParsingDecodedPrivateKey : pki::errDecodingPrivateKey),
        "key decoder fails with its fixed error");
    return;
  }
  fuzz::Check(has_block, "a decoded key came from a PEM block");
  auto pem = pki::EncodePublicKeyPEM(key->get());
  fuzz::Check(pem.has_value(), "the public half of a decoded key encodes");
  fuzz::Check(pem->starts_with("-----BEGIN PUBLIC KEY-----\n") &&
                  pem->ends_with("-----END PUBLIC KEY-----\n"),
              "public key PEM has its label");
  const auto der = pki::decodeFirstPEMBlock(*pem);
  fuzz::Check(der.has_value(), "public key PEM decodes");
  const auto* p = reinterpret_cast<const unsigned char*>(der->data());
  EVP_PKEY* pub = d2i_PUBKEY(nullptr, &p, static_cast<long>(der->size()));
  fuzz::Check(pub != nullptr, "public key DER parses");
  fuzz::Check(EVP_PKEY_eq(pub, key->get()) == 1, "public key matches the private key");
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
  fuzz::Check(ERR_peek_error() == 0, "the decoders leave the OpenSSL error queue empty");
  fuzz::Check(pki::EncodePublicKeyPEM(nullptr).error().Is(pki::errEncodingEmptyPublicKey),
              "no key fails with its fixed error");
  return 0;
}
