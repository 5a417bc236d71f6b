#include "lib/pkg/openssl/openssl.h"

#include <openssl/crypto.h>
#include <openssl/err.h>

#include <array>

namespace kestrune::lib::openssl {
namespace {

// The text of queued error `code`, or `fallback` for no error; empties the
// queue.
std::string takeError(unsigned long code, std::string_view fallback) {
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  std::array<char, 256> text{};
  ERR_error_string_n(code, text.data(), text.size());
  return text.data();
}

}  // namespace

std::string TakeOldestError(std::string_view fallback) {
  return takeError(ERR_get_error(), fallback);
}

std::string TakeNewestError(std::string_view fallback) {
  return takeError(ERR_peek_last_error(), fallback);
}

void Wipe(void* data, size_t size) { OPENSSL_cleanse(data, size); }

void Wipe(std::string& bytes) { Wipe(bytes.data(), bytes.size()); }

}  // namespace kestrune::lib::openssl
