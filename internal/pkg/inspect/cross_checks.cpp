#include "internal/pkg/inspect/internal/cross_checks.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "internal/pkg/file/layout.h"
#include "internal/pkg/inspect/internal/file_checks.h"
#include "lib/pkg/openssl/openssl.h"
#include "pki/pkg/pki/pki.h"

namespace kestrune::inspect {
namespace {

using file::FileKind;
using file::LayoutFile;

using lib::openssl::Ptr;
using StorePtr = Ptr<X509_STORE, X509_STORE_free>;
using StoreCtxPtr = Ptr<X509_STORE_CTX, X509_STORE_CTX_free>;

// Whether `pub`, a certificate's SubjectPublicKeyInfo, is byte for byte the
// encoding of `key`'s public half; then the two keys are equal, and they need
// not be compared decoded.
bool encodesPublicHalf(const EVP_PKEY* key, const X509_PUBKEY* pub) {
  unsigned char* mine = nullptr;
  unsigned char* theirs = nullptr;
  const int mine_size = i2d_PUBKEY(key, &mine);
  const int theirs_size = pub != nullptr ? i2d_X509_PUBKEY(pub, &theirs) : -1;
  const bool same =
      mine_size > 0 && mine_size == theirs_size && std::equal(mine, mine + mine_size, theirs);
  OPENSSL_free(mine);
  OPENSSL_free(theirs);
  ERR_clear_error();
  return same;
}

// Whether `key` is the private half of the public key that the file at `path`
// holds (a certificate, or sa.pub); nullopt when that file holds none.
std::optional<bool> isPrivateHalfOf(const Material& material, const EVP_PKEY* key,
                                    std::string_view path) {
  pki::EVPPKeyPtr decoded;
  const EVP_PKEY* expected = nullptr;
  if (auto cert = material.certs.find(path); cert != material.certs.end()) {
    expected = X509_get0_pubkey(cert->second.get());
    if (expected != nullptr && encodesPublicHalf(key, X509_get_X509_PUBKEY(cert->second.get()))) {
      return true;
    }
  } else if (auto stored = material.keys.find(path); stored != material.keys.end()) {
    expected = stored->second.get();
  } else if (auto text = material.publicKeyTexts.find(path);
             text != material.publicKeyTexts.end()) {
    if (auto encoded = pki::EncodePublicKeyPEM(key); encoded && *encoded == text->second) {
      return true;
    }
    decoded = DecodePublicKey(text->second);
    expected = decoded.get();
  }
  if (expected == nullptr) return std::nullopt;
  const bool equal = EVP_PKEY_eq(key, expected) == 1;
  ERR_clear_error();
  return equal;
}

// Whether the private key of `layout`, held as text, is bound to be the
// private half of its certificate's key, so that it need not be decoded.
bool matchesUndecoded(const Material& material, const LayoutFile& layout) {
  const auto text = material.privateKeyTexts.find(layout.path);
  const auto cert = material.certs.find(layout.publicKeyIn);
  return text != material.privateKeyTexts.end() && cert != material.certs.end() &&
         pki::HasPublicKeyOf(text->second, *cert->second);
}

// Decodes the private key of `layout` held as text, as InspectPrivateKey does.
void decodeHeldKey(Inspection& inspection, const LayoutFile& layout) {
  const auto text = inspection.material.privateKeyTexts.find(layout.path);
  if (text != inspection.material.privateKeyTexts.end()) {
    InspectPrivateKey(inspection, layout, text->second);
  }
}

// Why `leaf` does not verify against `ca` alone at `now`; nullopt when it
// does, or when its only fault is its own validity period (a problem of its
// own).
std::optional<std::string> verifyFailure(X509* leaf, X509* ca, Clock::time_point now) {
  StorePtr store(X509_STORE_new());
  StoreCtxPtr ctx(X509_STORE_CTX_new());
  if (store == nullptr || ctx == nullptr || X509_STORE_add_cert(store.get(), ca) != 1 ||
      X509_STORE_CTX_init(ctx.get(), store.get(), leaf, nullptr) != 1) {
    ERR_clear_error();
    return "cannot set up the verification";
  }
  X509_STORE_CTX_set_flags(ctx.get(), X509_V_FLAG_PARTIAL_CHAIN);
  X509_STORE_CTX_set_time(ctx.get(), 0, Clock::to_time_t(now));
  const bool verified = X509_verify_cert(ctx.get()) == 1;
  ERR_clear_error();
  if (verified) return std::nullopt;
  const int error = X509_STORE_CTX_get_error(ctx.get());
  const bool ownPeriod =
      X509_STORE_CTX_get_error_depth(ctx.get()) == 0 &&
      (error == X509_V_ERR_CERT_HAS_EXPIRED || error == X509_V_ERR_CERT_NOT_YET_VALID);
  if (ownPeriod) return std::nullopt;
  return X509_verify_cert_error_string(error);
}

}  // namespace

void CheckKeyPairs(Inspection& inspection) {
  for (const LayoutFile& layout : file::LayoutFiles()) {
    if (layout.publicKeyIn.empty() || matchesUndecoded(inspection.material, layout)) continue;
    decodeHeldKey(inspection, layout);
    const auto key = inspection.material.keys.find(layout.path);
    if (key == inspection.material.keys.end()) continue;
    const std::optional<bool> paired =
        isPrivateHalfOf(inspection.material, key->second.get(), layout.publicKeyIn);
    if (paired == false) {
      inspection.problem(ProblemKind::kKeyMismatch, layout.path,
                         fmt::format("its public half is not the one in {}", layout.publicKeyIn));
    }
  }
}

void CheckSignatures(Inspection& inspection) {
  const auto& certs = inspection.material.certs;
  for (const LayoutFile& layout : file::LayoutFiles()) {
    if (layout.signedBy.empty()) continue;
    const auto leaf = certs.find(layout.path);
    const auto ca = certs.find(layout.signedBy);
    if (leaf == certs.end() || ca == certs.end()) continue;
    if (auto failure = verifyFailure(leaf->second.get(), ca->second.get(), inspection.opts.Now)) {
      inspection.problem(ProblemKind::kNotVerified, layout.path,
                         fmt::format("against {}: {}", layout.signedBy, *failure));
    }
  }
}

// The bundle holds every CA certificate of its stage that is installed.
void CheckBundle(Inspection& inspection) {
  const Material& material = inspection.material;
  if (material.bundle.empty()) return;
  for (const LayoutFile& layout : file::LayoutFiles()) {
    if (layout.stage != file::Stage::kMtlsCA || layout.kind != FileKind::kCert) continue;
    const auto ca = material.certs.find(layout.path);
    if (ca == material.certs.end()) continue;
    const bool held = std::ranges::any_of(material.bundle, [&](const pki::X509Ptr& cert) {
      return X509_cmp(cert.get(), ca->second.get()) == 0;
    });
    if (!held) {
      const LayoutFile* bundle =
          file::FindLayoutFile(fmt::format("mtls/{}", file::MtlsCABundleName));
      inspection.problem(ProblemKind::kNotInBundle, bundle->path,
                         fmt::format("does not hold {}", layout.path));
    }
  }
}

}  // namespace kestrune::inspect
