// Differential fuzzing of the certificate check: CertCommonNamePEM, which
// leaves the public key undecoded, against the full decode it stands for
// (DecodeCertPEM, then SubjectCommonName). Each input is checked twice: as
// the DER body of a CERTIFICATE block, where the two parsers differ, and as
// a PEM document itself. Any difference in acceptance, in the fixed error or
// in the common name aborts.
#include <openssl/err.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pki/pkg/pki/pem.h"
#include "pki/pkg/pki/pki.h"

namespace {

using namespace kestrune;

void check(bool condition, const char* what) {
  if (!condition) {
    fprintf(stderr, "check failed: %s\n", what);
    abort();
  }
}

errors::Result<std::string> fullDecodeCommonName(std::string_view pem) {
  auto cert = pki::DecodeCertPEM(pem);
  if (!cert) return std::unexpected(cert.error());
  return pki::SubjectCommonName(**cert);
}

void compare(std::string_view document) {
  const auto full = fullDecodeCommonName(document);
  const auto checked = pki::CertCommonNamePEM(document);
  check(checked.has_value() == full.has_value(), "both checks accept or both refuse");
  if (full) {
    check(*checked == *full, "both checks find the same common name");
  } else {
    check(checked.error().Is(full.error()), "both checks fail with the same error");
  }
  check(ERR_peek_error() == 0, "the checks leave the OpenSSL error queue empty");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  compare(pki::encodePEMBlock("CERTIFICATE", input));
  compare(input);
  return 0;
}
