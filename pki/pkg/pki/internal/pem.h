// PEM text encoding (RFC 7468) as the PKI library reads and writes it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrune::pki {

// The decoded body of the first well-formed PEM block in `data`: a BEGIN line
// with a label at the start of a line, optional header lines, a base64 body
// and an END line with the same label followed only by blanks. Text before
// the block is skipped, a malformed candidate is skipped in favour of a later
// well-formed one, and nothing after the block is examined. The label and
// the headers are not examined. Returns nullopt when there is no such block.
std::optional<std::string> decodeFirstPEMBlock(std::string_view data);

// One PEM block with `label`, no headers and `bytes` as body: standard base64
// with padding in lines of 64 characters; every line ends with a line feed.
std::string encodePEMBlock(std::string_view label, std::string_view bytes);

}  // namespace kestrune::pki
