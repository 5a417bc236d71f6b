// Test support: certificates taken apart into their DER elements and put
// together again, for tests that need unusual or malformed certificates.
//
// Elements are whole DER encodings (identifier, length, contents). Splitting
// reads definite lengths only, as DER has; joining writes definite lengths.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestrune::testing {

// One element of tag number `tag` in class `tag_class` (V_ASN1_UNIVERSAL,
// V_ASN1_CONTEXT_SPECIFIC...), constructed or primitive, holding `contents`.
std::string DerElement(int tag, int tag_class, bool constructed, std::string_view contents);

// A universal SEQUENCE holding `contents`.
std::string DerSequence(std::string_view contents);

// A universal OBJECT IDENTIFIER with `contents` as its encoded arcs.
std::string DerOID(std::string_view contents);

// A Name of one attribute, the common name, as a universal string of ASN.1
// type `type` (V_ASN1_UTF8STRING, V_ASN1_BMPSTRING...) holding `value`.
std::string DerNameWithCN(int type, std::string_view value);

// The elements directly inside the constructed element `element`. Ends the
// process with a message when it is not one.
std::vector<std::string> DerChildren(std::string_view element);

// A certificate as its parts: the elements of its TBSCertificate, then its
// signature algorithm and its signature.
struct CertParts {
  std::vector<std::string> tbs;
  std::string signature_algorithm;
  std::string signature;
};

// The place of each element in CertParts::tbs for a version 3 certificate
// with extensions, as NewCert makes them.
enum TBSElement {
  kVersion,
  kSerialNumber,
  kSignature,
  kIssuer,
  kValidity,
  kSubject,
  kSubjectPublicKeyInfo,
  kExtensions,
};

// The parts of the certificate in the PEM document `pem`. Ends the process
// with a message when it holds none.
CertParts SplitCert(std::string_view pem);

// The DER certificate made of `parts`.
std::string JoinCert(const CertParts& parts);

}  // namespace kestrune::testing
