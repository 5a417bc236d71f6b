// Differential fuzzing of the certificate check: CertCommonNamePEM, which
// leaves the public key undecoded, against the full decode it stands for
// (DecodeCertPEM, then SubjectCommonName). Each input is checked twice: as
// the DER body of a CERTIFICATE block, where the two parsers differ, and as
// a PEM document itself. Any difference in acceptance, in the fixed error or
// in the common name aborts.
//
// OpenSSL, a system library, is not instrumented: libFuzzer would see
// nothing of the ASN.1 parser. So that it still tells inputs apart there,
// every refusal of d2i_X509 counts as coverage by its error queue (the
// reasons and the failing fields that OpenSSL names), through libFuzzer's
// extra counters.
#include <openssl/err.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "pki/pkg/pki/internal/pem.h"
#include "pki/pkg/pki/pki.h"

namespace {

using namespace kestrune;

// Read by libFuzzer as extra coverage, one counter per kind of refusal.
__attribute__((section("__libfuzzer_extra_counters"))) uint8_t refusals[1 << 12];

// Counts the refusal, if any, of `der` by d2i_X509 under a hash of the
// error queue it leaves, which it empties.
void countRefusal(std::string_view der) {
  const auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
  X509* cert = d2i_X509(nullptr, &cursor, static_cast<long>(der.size()));
  X509_free(cert);
  if (cert != nullptr) return;
  size_t kind = 0;
  const char* data = nullptr;
  int flags = 0;
  while (const unsigned long code = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags)) {
    kind = kind * 31 + static_cast<size_t>(ERR_GET_REASON(code));
    if (data != nullptr && (flags & ERR_TXT_STRING) != 0) {
      kind ^= std::hash<std::string_view>()(data);
    }
  }
  ++refusals[kind % sizeof refusals];
}

errors::Result<std::string> fullDecodeCommonName(std::string_view pem) {
  auto cert = pki::DecodeCertPEM(pem);
  if (!cert) return std::unexpected(cert.error());
  return pki::SubjectCommonName(**cert);
}

void compare(std::string_view document) {
  const auto full = fullDecodeCommonName(document);
  const auto checked = pki::CertCommonNamePEM(document);
  fuzz::Check(checked.has_value() == full.has_value(), "both checks accept or both refuse");
  if (full) {
    fuzz::Check(*checked == *full, "both checks find the same common name");
  } else {
    fuzz::Check(checked.error().Is(full.error()), "both checks fail with the same error");
  }
  fuzz::Check(ERR_peek_error() == 0, "the checks leave the OpenSSL error queue empty");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  countRefusal(input);
  compare(pki::encodePEMBlock("CERTIFICATE", input));
  compare(input);
  return 0;
}
