/*
 * Takes certificates apart into DER elements and writes them back, using OpenSSL for the headers
 * only once the PEM is decoded. SplitCert goes from PEM to DER and then through DerChildren twice,
 * for the certificate and for its TBS part; JoinCert wraps the pieces again with DerSequence,
 * which computes fresh lengths. Elements are owned strings, so a test can replace, drop or reorder
 * them between the two calls. Input that cannot be split aborts the process.
 */
#include "testing/certder.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace kestrune::testing {
namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "certder: %s\n", what);
  std::abort();
}

// The DER of the first certificate in `pem`.
std::string certificateDer(std::string_view pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
  // With a null pointer i2d_X509 allocates the buffer itself, which is why it is released with
  // OPENSSL_free below.
  unsigned char* der = nullptr;
  const int size = cert == nullptr ? -1 : i2d_X509(cert.get(), &der);
  if (size <= 0) fail("no certificate in the PEM document");
  std::string bytes(reinterpret_cast<const char*>(der), static_cast<size_t>(size));
  OPENSSL_free(der);
  return bytes;
}

}  // namespace

std::string DerElement(int tag, int tag_class, bool constructed, std::string_view contents) {
  const int length = static_cast<int>(contents.size());
  // The size covers header and contents: 3 bytes under a low tag number need 1 + 1 + 3 = 5, while
  // 200 bytes need a two-byte length and so 203.
  std::string element(static_cast<size_t>(ASN1_object_size(constructed, length, tag)), '\0');
  auto* cursor = reinterpret_cast<unsigned char*>(element.data());
  ASN1_put_object(&cursor, constructed, length, tag, tag_class);
  // ASN1_put_object wrote only the header at the front; the contents fill the rest exactly.
  element.replace(element.size() - contents.size(), contents.size(), contents);
  return element;
}

std::string DerSequence(std::string_view contents) {
  return DerElement(V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL, true, contents);
}

std::string DerOID(std::string_view contents) {
  return DerElement(V_ASN1_OBJECT, V_ASN1_UNIVERSAL, false, contents);
}

std::string DerNameWithCN(int type, std::string_view value) {
  // The first OID byte packs two arcs: 0x55 is 85 = 2 * 40 + 5. The value is not checked against
  // its string type, so a mismatched one can be built.
  const std::string cn =
      DerOID("\x55\x04\x03") + DerElement(type, V_ASN1_UNIVERSAL, false, value);  // 2.5.4.3
  return DerSequence(DerElement(V_ASN1_SET, V_ASN1_UNIVERSAL, true, DerSequence(cn)));
}

std::vector<std::string> DerChildren(std::string_view element) {
  const auto* start = reinterpret_cast<const unsigned char*>(element.data());
  const unsigned char* cursor = start;
  long length = 0;
  int tag = 0;
  int tag_class = 0;
  const int form =
      ASN1_get_object(&cursor, &length, &tag, &tag_class, static_cast<long>(element.size()));
  // The result holds the constructed bit, plus 0x01 for an indefinite length or 0x80 for an error,
  // so equality rules out both as well as primitive elements.
  if (form != V_ASN1_CONSTRUCTED) fail("not a constructed element of definite length");
  const unsigned char* end = cursor + length;
  std::vector<std::string> children;
  while (cursor < end) {
    const unsigned char* child = cursor;
    // Passing the bytes left in the parent makes a child that overruns it an error. The mask lets
    // primitive and constructed children through alike.
    if (ASN1_get_object(&cursor, &length, &tag, &tag_class, end - cursor) & 0x81) {
      fail("a child without a definite length");
    }
    cursor += length;
    children.emplace_back(reinterpret_cast<const char*>(child),
                          static_cast<size_t>(cursor - child));
  }
  return children;
}

CertParts SplitCert(std::string_view pem) {
  const std::vector<std::string> outer = DerChildren(certificateDer(pem));
  if (outer.size() != 3) fail("a certificate of other than three elements");
  return {.tbs = DerChildren(outer[0]), .signature_algorithm = outer[1], .signature = outer[2]};
}

// The signature is carried over, not recomputed, so after a change to the TBS elements it no
// longer verifies.
std::string JoinCert(const CertParts& parts) {
  std::string tbs;
  for (const std::string& element : parts.tbs) tbs += element;
  return DerSequence(DerSequence(tbs) + parts.signature_algorithm + parts.signature);
}

}  // namespace kestrune::testing
