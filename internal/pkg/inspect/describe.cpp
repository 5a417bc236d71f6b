/*
 * Turns a decoded X.509 certificate into the plain strings and times of a Certificate. Describe
 * gathers them through small helpers, and DescribeCertificatePEM puts PEM decoding before it and
 * the fingerprint after it. A common name or validity time that cannot be read fails the whole
 * description, while alternative names or extended usages that cannot be decoded come out as empty
 * lists.
 */
#include "internal/pkg/inspect/internal/describe.h"

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <ctime>
#include <utility>

#include "lib/pkg/openssl/openssl.h"
#include "pki/pkg/pki/pki.h"

namespace kestrune::inspect {
namespace {

using lib::openssl::Ptr;
using BioPtr = Ptr<BIO, BIO_free>;
using GeneralNamesPtr = Ptr<GENERAL_NAMES, GENERAL_NAMES_free>;
using KeyUsagesPtr = Ptr<EXTENDED_KEY_USAGE, EXTENDED_KEY_USAGE_free>;

// Frees the entries along with the stack, from the stack pointer alone, which is all that Ptr
// hands to its free function.
void freeConfValues(STACK_OF(CONF_VALUE) * values) {
  sk_CONF_VALUE_pop_free(values, X509V3_conf_free);
}
using ConfValuesPtr = Ptr<STACK_OF(CONF_VALUE), freeConfValues>;

// The key usage bits with their names in RFC 5280.
constexpr std::array<std::pair<uint32_t, std::string_view>, 9> kKeyUsages = {{
    {KU_DIGITAL_SIGNATURE, "digitalSignature"},
    {KU_NON_REPUDIATION, "contentCommitment"},
    {KU_KEY_ENCIPHERMENT, "keyEncipherment"},
    {KU_DATA_ENCIPHERMENT, "dataEncipherment"},
    {KU_KEY_AGREEMENT, "keyAgreement"},
    {KU_KEY_CERT_SIGN, "keyCertSign"},
    {KU_CRL_SIGN, "cRLSign"},
    {KU_ENCIPHER_ONLY, "encipherOnly"},
    {KU_DECIPHER_ONLY, "decipherOnly"},
}};

// The data pointer leads into the BIO's own buffer, so the text is copied out while the BIO still
// lives.
std::string memoryText(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(size));
}

std::string nameText(const X509_NAME* name) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // The RFC 2253 form puts the last name component first: O=x followed by CN=y prints as
  // "CN=y,O=x".
  if (bio == nullptr || X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253) < 0) return "";
  return memoryText(bio.get());
}

std::vector<std::string> subjectAltNames(const X509& cert) {
  std::vector<std::string> names;
  GeneralNamesPtr general(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(&cert, NID_subject_alt_name, nullptr, nullptr)));
  // Null stands both for an absent extension and for one that cannot be decoded, so either gives
  // an empty list.
  if (general == nullptr) return names;
  ConfValuesPtr values(i2v_GENERAL_NAMES(nullptr, general.get(), nullptr));
  for (int i = 0; values != nullptr && i < sk_CONF_VALUE_num(values.get()); ++i) {
    const CONF_VALUE* value = sk_CONF_VALUE_value(values.get(), i);
    names.push_back(fmt::format("{}:{}", value->name, value->value));
  }
  return names;
}

std::vector<std::string> keyUsage(X509& cert) {
  std::vector<std::string> usages;
  const uint32_t bits = X509_get_key_usage(&cert);
  // Without this test every bit would match, and a certificate without the extension would list
  // all nine usages.
  if (bits == UINT32_MAX) return usages;  // no such extension
  for (const auto& [bit, name] : kKeyUsages) {
    if ((bits & bit) != 0) usages.emplace_back(name);
  }
  return usages;
}

std::vector<std::string> extendedKeyUsage(const X509& cert) {
  std::vector<std::string> usages;
  KeyUsagesPtr objects(static_cast<EXTENDED_KEY_USAGE*>(
      X509_get_ext_d2i(&cert, NID_ext_key_usage, nullptr, nullptr)));
  for (int i = 0; objects != nullptr && i < sk_ASN1_OBJECT_num(objects.get()); ++i) {
    const ASN1_OBJECT* object = sk_ASN1_OBJECT_value(objects.get(), i);
    if (const int nid = OBJ_obj2nid(object); nid != NID_undef) {
      usages.emplace_back(OBJ_nid2sn(nid));
      continue;
    }
    std::array<char, 128> oid{};
    OBJ_obj2txt(oid.data(), static_cast<int>(oid.size()), object, /*no_name=*/1);
    usages.emplace_back(oid.data());
  }
  return usages;
}

}  // namespace

errors::Result<Clock::time_point> TimeOf(const ASN1_TIME* time) {
  std::tm tm{};
  // ASN1_TIME_to_tm takes a null time to mean the current one, so null has to be refused before
  // the call.
  if (time == nullptr || ASN1_TIME_to_tm(time, &tm) != 1) {
    ERR_clear_error();
    return std::unexpected(errors::Error("unreadable validity time"));
  }
  // The broken-down time is in UTC; mktime would shift it by the machine's time zone.
  return Clock::from_time_t(timegm(&tm));
}

// certificateForFaults tests the same failure conditions without calling this method. A new one
// must be added there too, or InstalledDeliveryFaults would go on to check certificates that
// InspectTree rejects as unparsable.
errors::Result<Certificate> Describe(X509& cert) {
  auto cn = pki::SubjectCommonName(cert);
  if (!cn) return std::unexpected(errors::Error("a subject common name that is not text"));
  auto notBefore = TimeOf(X509_get0_notBefore(&cert));
  if (!notBefore) return std::unexpected(notBefore.error());
  auto notAfter = TimeOf(X509_get0_notAfter(&cert));
  if (!notAfter) return std::unexpected(notAfter.error());
  return Certificate{.subjectCN = std::move(*cn),
                     .issuer = nameText(X509_get_issuer_name(&cert)),
                     .subjectAltNames = subjectAltNames(cert),
                     .keyUsage = keyUsage(cert),
                     .extendedKeyUsage = extendedKeyUsage(cert),
                     .notBefore = *notBefore,
                     .notAfter = *notAfter};
}

errors::Result<DescribedCertificate> DescribeCertificatePEM(std::string_view pem) {
  auto cert = pki::DecodeCertPEM(pem);
  if (!cert) return std::unexpected(cert.error());
  auto described = Describe(**cert);
  if (!described) return std::unexpected(described.error());
  std::string fingerprint = pki::CertificateSHA256Hex(cert->get());
  if (fingerprint.empty()) {
    return std::unexpected(errors::Error("unable to compute the certificate's fingerprint"));
  }
  return DescribedCertificate{.certificate = std::move(*described), .sha256 = std::move(fingerprint)};
}

}  // namespace kestrune::inspect
