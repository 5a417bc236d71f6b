// Owning pointers of OpenSSL objects, freed with the library's own function:
//
//   OpenSSLPtr<BIO, BIO_free_all> bio(BIO_new(BIO_s_mem()));
#pragma once

#include <memory>

namespace kestrune::pki {

// Calls `Free` on the object it is given.
template <auto Free>
struct OpenSSLDeleter {
  template <typename T>
  void operator()(T* p) const {
    Free(p);
  }
};

// A T owned alone, freed with `Free`.
template <typename T, auto Free>
using OpenSSLPtr = std::unique_ptr<T, OpenSSLDeleter<Free>>;

}  // namespace kestrune::pki
