/*
 * Builds error chains, searches them, and renders system error texts and quoted strings. Each
 * constructor makes one immutable node with its full message already formatted, so reading a
 * message never walks the chain. Is and HasErrno do walk it, from the outermost error towards the
 * root.
 */
#include "lib/pkg/errors/errors.h"

#include <cctype>
#include <cstring>

#include "lib/pkg/text/text.h"

namespace kestrune::errors {

Error::Error(std::string message)
    : node_(std::make_shared<const Node>(Node{std::move(message), nullptr, 0})) {}

// The braces evaluate left to right, so the cause's message is read before the cause is moved
// away.
Error::Error(std::string_view context, Error cause)
    : node_(std::make_shared<const Node>(
          Node{fmt::format("{}: {}", context, cause.message()),
               std::make_shared<const Error>(std::move(cause)), 0})) {}

Error Error::FromErrno(std::string_view op, std::string_view path, int errnum) {
  return Error(std::make_shared<const Node>(
      Node{fmt::format("{} {}: {}", op, path, ErrnoText(errnum)), nullptr, errnum}));
}

bool Error::Is(const Error& target) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    // Compares node addresses: copies match, equal texts do not.
    if (e->node_ == target.node_) return true;
  }
  return false;
}

bool Error::HasErrno(int errnum) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->sys_errno() == errnum) return true;
  }
  return false;
}

std::string ErrnoText(int errnum) {
  char buffer[256];
  // This is the GNU strerror_r, which returns the text and may leave the buffer unused.
  std::string text = strerror_r(errnum, buffer, sizeof buffer);
  if (!text.empty()) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  while (!text.empty()) {
    const auto c = static_cast<unsigned char>(text[0]);
    // A length above 1 marks a whole multi-byte character, copied as it is; anything else is
    // handled as a single byte below.
    const size_t length = lib::text::Utf8SequenceLength(text);
    if (length > 1) {
      out.append(text.substr(0, length));
      text.remove_prefix(length);
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c >= 0x7F) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    text.remove_prefix(1);
  }
  out.push_back('"');
  return out;
}

}  // namespace kestrune::errors
