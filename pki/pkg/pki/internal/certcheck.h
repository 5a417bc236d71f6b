// Inside the PKI library: what the full certificate decoder and the
// certificate check share.
#pragma once

#include <openssl/types.h>

#include <string>

#include "lib/pkg/errors/errors.h"

namespace kestrune::pki {

// The last common name of `name` as UTF-8, empty when there is none. Fails
// with errParsingDecodedCertificate when it is not a string that converts to
// UTF-8.
errors::Result<std::string> commonNameOf(const X509_NAME& name);

}  // namespace kestrune::pki
