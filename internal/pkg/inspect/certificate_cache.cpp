#include <string>
#include <string_view>

#include "internal/pkg/inspect/inspect.h"
#include "pki/pkg/pki/pki.h"

namespace kestrune::inspect {

errors::Result<pki::X509Ptr> CertificateCache::Decode(std::string_view contents) {
  // A certificate file that also holds a private key is decoded every time:
  // its text is not kept past the call.
  if (contents.find("PRIVATE KEY") != std::string_view::npos) return pki::DecodeCertPEM(contents);
  auto found = used_.find(contents);
  if (found == used_.end()) {
    if (auto kept = kept_.find(contents); kept != kept_.end()) {
      found = used_.insert(kept_.extract(kept)).position;
    } else {
      auto cert = pki::DecodeCertPEM(contents);
      if (!cert) return std::unexpected(cert.error());
      found = used_.emplace(std::string(contents), std::move(*cert)).first;
    }
  }
  X509_up_ref(found->second.get());
  return pki::X509Ptr(found->second.get());
}

void CertificateCache::EndInspection() {
  kept_ = std::move(used_);
  used_.clear();
}

}  // namespace kestrune::inspect
