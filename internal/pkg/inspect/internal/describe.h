// What an inspection reads of one certificate, apart from any check: shared
// by the inspection of a tree and DescribeCertificatePEM.
#pragma once

#include <openssl/asn1.h>
#include <openssl/x509.h>

#include "internal/pkg/inspect/inspect.h"
#include "lib/pkg/errors/errors.h"

namespace kestrune::inspect {

// The time `time` gives. Fails with "unreadable validity time".
errors::Result<Clock::time_point> TimeOf(const ASN1_TIME* time);

// The fields of `cert` that a report shows. Fails with "a subject common name
// that is not text" or "unreadable validity time".
errors::Result<Certificate> Describe(X509& cert);

}  // namespace kestrune::inspect
