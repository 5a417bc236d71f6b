// The checks across the files of the tree, on the material that the checks
// of each file kept; a check that needs a file that is missing or bad is
// skipped.
#pragma once

#include "internal/pkg/inspect/internal/inspection.h"

namespace kestrune::inspect {

// Adds a problem for each private key whose public half is not the one its
// certificate (or sa.pub) holds.
void CheckKeyPairs(Inspection& inspection);

// Adds a problem for each leaf that does not verify at the inspection's time
// against only the certificate of its CA.
void CheckSignatures(Inspection& inspection);

// Adds a problem for each installed CA certificate of the mTLS stage that the
// CA bundle does not hold.
void CheckBundle(Inspection& inspection);

}  // namespace kestrune::inspect
