// Helpers around OpenSSL shared by the PKI library, the TLS set-up and the
// packages that read keys: owning pointers freed with the library's own
// function, the text of queued OpenSSL errors, and the wiping of secrets.
//
//   lib::openssl::Ptr<BIO, BIO_free_all> bio(BIO_new(BIO_s_mem()));
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace kestrune::lib::openssl {

// Calls `Free` on the object it is given.
template <auto Free>
struct Deleter {
  template <typename T>
  void operator()(T* p) const {
    Free(p);
  }
};

// A T owned alone, freed with `Free`.
template <typename T, auto Free>
using Ptr = std::unique_ptr<T, Deleter<Free>>;

// The text of the oldest error in this thread's OpenSSL error queue, or
// `fallback` when the queue is empty. The queue is emptied, so that it cannot
// confuse a later OpenSSL call.
std::string TakeOldestError(std::string_view fallback);

// The text of the newest error in this thread's OpenSSL error queue, or
// `fallback` when the queue is empty. The queue is emptied, as by
// TakeOldestError.
std::string TakeNewestError(std::string_view fallback);

// Overwrites the `size` bytes at `data` with zeros (OPENSSL_cleanse: the
// compiler cannot drop it as a dead store).
void Wipe(void* data, size_t size);

// Overwrites every byte that `bytes` holds with zeros, as Wipe does.
void Wipe(std::string& bytes);

// Wipes a string of secret bytes when it goes out of scope, whichever way
// the scope is left.
class WipeOnExit {
 public:
  explicit WipeOnExit(std::string& bytes) : bytes_(bytes) {}
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;
  ~WipeOnExit() { Wipe(bytes_); }

 private:
  std::string& bytes_;
};

}  // namespace kestrune::lib::openssl
