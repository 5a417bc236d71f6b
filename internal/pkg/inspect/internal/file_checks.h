// The checks of one file of the tree on its own: its mode, what it holds and,
// for a certificate, its common name and validity period. What they parse is
// kept in the inspection's material for the checks across files.
#pragma once

#include <optional>
#include <string_view>

#include "internal/pkg/file/layout.h"
#include "internal/pkg/inspect/inspect.h"
#include "internal/pkg/inspect/internal/inspection.h"
#include "lib/pkg/errors/errors.h"
#include "lib/pkg/file/file.h"
#include "pki/pkg/pki/pki.h"

namespace kestrune::inspect {

// A file of the tree as read: nullopt when there is none.
using ReadResult = errors::Result<std::optional<lib::file::RegularFile>>;

// The report of the file of `layout`, read as `read`, with its problems added
// to `inspection`; the contents read are wiped. `mtlsInstalled`: a file of
// the layout under mtls/ exists. A file that cannot be read or is missing is
// a problem of the report, not a failure.
FileReport InspectFile(Inspection& inspection, const file::LayoutFile& layout, ReadResult& read,
                       bool mtlsInstalled);

// Adds the problems of `cert`'s validity period (not yet valid, expired,
// expiring) at the inspection's time, for the file of `layout`.
void CheckValidity(Inspection& inspection, const file::LayoutFile& layout, const Certificate& cert);

// Decodes the PKCS #1 RSA private key `contents` of the file of `layout` into
// the material; a problem of the file when it is none.
void InspectPrivateKey(Inspection& inspection, const file::LayoutFile& layout,
                       std::string_view contents);

// The public key of `text` (sa.pub), decoded as InspectTree decodes it; null
// when it holds none.
pki::EVPPKeyPtr DecodePublicKey(std::string_view text);

}  // namespace kestrune::inspect
