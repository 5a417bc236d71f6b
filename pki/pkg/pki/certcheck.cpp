// The certificate check of CheckAndWriteCert, which accepts exactly the
// certificates that d2i_X509 accepts without paying for what it does and the
// check never uses: decoding the public key.
//
// In OpenSSL 3.0, d2i_X509 is ASN1_item_d2i with the X509 template. Beyond
// the ASN.1 structure, only its SubjectPublicKeyInfo item (X509_PUBKEY) does
// more: once it has decoded SEQUENCE { AlgorithmIdentifier, BIT STRING }, it
// tries to decode the key itself through a decoder built for the key's
// algorithm, which is most of the time of a whole d2i_X509. That attempt is
// opportunistic: a key that does not decode (garbage bits, an unknown
// algorithm) leaves the certificate accepted. It refuses the certificate in
// two cases only, besides running out of memory:
//  - OBJ_obj2txt cannot write the algorithm's OID as text (OIDs longer than
//    586 bytes);
//  - the decoder decodes a key without consuming every byte of the
//    SubjectPublicKeyInfo. It reads one ASN.1 object from exactly those
//    bytes: for a definite length, that is all of them, so this can happen
//    only for an indefinite-length SubjectPublicKeyInfo (BER, never DER).
// The templates below repeat X509 and its TBSCertificate (X509_CINF) field
// for field and flag for flag, with OpenSSL's own items for every field (the
// names with their UTF-8 canonicalization, validity, algorithms, extensions),
// except that the key is the bare structure that X509_PUBKEY decodes first;
// they leave out what only keeps state (the reference count, the callback
// that resets cached extensions, the saved encoding of the TBSCertificate).
// The check adds the OID test and hands a certificate with an indefinite-
// length SubjectPublicKeyInfo to DecodeCertPEM, so that it accepts and
// refuses exactly what DecodeCertPEM does. fuzz/cert_check_diff_fuzzer.cpp
// holds the two against each other.
#include "pki/pkg/pki/internal/certcheck.h"

#include <openssl/asn1t.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <array>
#include <memory>

#include "lib/pkg/openssl/openssl.h"
#include "pki/pkg/pki/internal/pem.h"
#include "pki/pkg/pki/pki.h"

namespace kestrune::pki {
namespace {

// The ASN.1 template macros read best one field a line.
// clang-format off
struct PublicKeyInfo {
  X509_ALGOR* algorithm;
  ASN1_BIT_STRING* public_key;
  ASN1_ENCODING enc;  // its own encoding, for the form of its length
};

struct TBSCertificate {
  ASN1_INTEGER* version;
  ASN1_INTEGER serialNumber;
  X509_ALGOR signature;
  X509_NAME* issuer;
  X509_VAL validity;
  X509_NAME* subject;
  PublicKeyInfo* key;
  ASN1_BIT_STRING* issuerUID;
  ASN1_BIT_STRING* subjectUID;
  STACK_OF(X509_EXTENSION)* extensions;
};

struct Certificate {
  TBSCertificate cert_info;
  X509_ALGOR sig_alg;
  ASN1_BIT_STRING signature;
};

ASN1_SEQUENCE_enc(PublicKeyInfo, enc, 0) = {
    ASN1_SIMPLE(PublicKeyInfo, algorithm, X509_ALGOR),
    ASN1_SIMPLE(PublicKeyInfo, public_key, ASN1_BIT_STRING),
} ASN1_SEQUENCE_END_enc(PublicKeyInfo, PublicKeyInfo)

ASN1_SEQUENCE(TBSCertificate) = {
    ASN1_EXP_OPT(TBSCertificate, version, ASN1_INTEGER, 0),
    ASN1_EMBED(TBSCertificate, serialNumber, ASN1_INTEGER),
    ASN1_EMBED(TBSCertificate, signature, X509_ALGOR),
    ASN1_SIMPLE(TBSCertificate, issuer, X509_NAME),
    ASN1_EMBED(TBSCertificate, validity, X509_VAL),
    ASN1_SIMPLE(TBSCertificate, subject, X509_NAME),
    ASN1_SIMPLE(TBSCertificate, key, PublicKeyInfo),
    ASN1_IMP_OPT(TBSCertificate, issuerUID, ASN1_BIT_STRING, 1),
    ASN1_IMP_OPT(TBSCertificate, subjectUID, ASN1_BIT_STRING, 2),
    ASN1_EXP_SEQUENCE_OF_OPT(TBSCertificate, extensions, X509_EXTENSION, 3),
} ASN1_SEQUENCE_END(TBSCertificate)

ASN1_SEQUENCE(Certificate) = {
    ASN1_EMBED(Certificate, cert_info, TBSCertificate),
    ASN1_EMBED(Certificate, sig_alg, X509_ALGOR),
    ASN1_EMBED(Certificate, signature, ASN1_BIT_STRING),
} ASN1_SEQUENCE_END(Certificate);
// clang-format on

void freeCertificate(Certificate* cert) {
  ASN1_item_free(reinterpret_cast<ASN1_VALUE*>(cert), ASN1_ITEM_rptr(Certificate));
}
using CertificatePtr = lib::openssl::Ptr<Certificate, freeCertificate>;

// Parses exactly one DER certificate filling all of `der`, its public key
// left undecoded.
CertificatePtr parseCertificate(const std::string& der) {
  const auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
  const auto* end = cursor + der.size();
  CertificatePtr cert(reinterpret_cast<Certificate*>(
      ASN1_item_d2i(nullptr, &cursor, static_cast<long>(der.size()), ASN1_ITEM_rptr(Certificate))));
  if (cert == nullptr || cursor != end) return nullptr;
  return cert;
}

// Whether OBJ_obj2txt writes `key`'s algorithm as text, as X509_PUBKEY's
// decoder requires; the size of the buffer is that decoder's, and the result
// does not depend on it.
bool hasPrintableAlgorithm(const PublicKeyInfo& key) {
  std::array<char, 50> text{};
  return OBJ_obj2txt(text.data(), static_cast<int>(text.size()), key.algorithm->algorithm, 0) > 0;
}

// Whether `key` was encoded with an indefinite length: ASN1_get_object sets
// the lowest bit of its result for that form.
bool hasIndefiniteLength(const PublicKeyInfo& key) {
  const unsigned char* header = key.enc.enc;
  long length = 0;
  int tag = 0;
  int tag_class = 0;
  return (ASN1_get_object(&header, &length, &tag, &tag_class, key.enc.len) & 0x01) != 0;
}

}  // namespace

errors::Result<std::string> commonNameOf(const X509_NAME& name) {
  int last = -1;
  for (int index = -1; (index = X509_NAME_get_index_by_NID(&name, NID_commonName, index)) >= 0;) {
    last = index;
  }
  if (last < 0) return std::string();
  unsigned char* utf8 = nullptr;
  const int size =
      ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(&name, last)));
  if (size < 0) {
    ERR_clear_error();
    return std::unexpected(errParsingDecodedCertificate);
  }
  std::string text(reinterpret_cast<const char*>(utf8), static_cast<size_t>(size));
  OPENSSL_free(utf8);
  return text;
}

errors::Result<std::string> CertCommonNamePEM(std::string_view cert) {
  std::optional<std::string> der = decodeFirstPEMBlock(cert);
  if (!der) return std::unexpected(errDecodingCertificate);
  // The block may hold a key delivered in the wrong field: wiped on every way out.
  const lib::openssl::WipeOnExit wipe(*der);
  const CertificatePtr parsed = parseCertificate(*der);
  if (parsed == nullptr || !hasPrintableAlgorithm(*parsed->cert_info.key)) {
    ERR_clear_error();
    return std::unexpected(errParsingDecodedCertificate);
  }
  if (hasIndefiniteLength(*parsed->cert_info.key)) {
    if (auto full = DecodeCertPEM(cert); !full) return std::unexpected(full.error());
  }
  return commonNameOf(*parsed->cert_info.subject);
}

}  // namespace kestrune::pki
