#include "internal/pkg/inspect/inspect.h"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <grp.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <pwd.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <map>
#include <memory>
#include <tuple>
#include <utility>

#include "internal/pkg/inspect/internal/describe.h"
#include "lib/pkg/file/file.h"
#include "lib/pkg/openssl/openssl.h"
#include "lib/pkg/text/text.h"
#include "pki/pkg/pki/pki.h"

namespace kestrune::inspect {
namespace {

using file::FileKind;
using file::LayoutFile;

using lib::openssl::Ptr;
using BioPtr = Ptr<BIO, BIO_free>;
using StorePtr = Ptr<X509_STORE, X509_STORE_free>;
using StoreCtxPtr = Ptr<X509_STORE_CTX, X509_STORE_CTX_free>;
// The parsed material of the tree, kept for the checks across files.
struct Material {
  std::map<std::string_view, pki::X509Ptr> certs;    // by path: its first certificate
  std::map<std::string_view, pki::EVPPKeyPtr> keys;  // by path: private keys and sa.pub
  std::vector<pki::X509Ptr> bundle;                  // every certificate of the CA bundle
  // By path: the text of sa.pub, not yet decoded (decoded only when it is not
  // the encoding of sa.key's public half).
  std::map<std::string_view, std::string> publicKeyTexts;
  // By path: the text of private keys held by the caller, not yet decoded
  // (decoded only when they do not begin with their certificate's key).
  std::map<std::string_view, std::string_view> privateKeyTexts;
};

// An inspection under way.
struct Inspection {
  const InspectTreeOpts& opts;
  Report report;
  Material material{};

  void problem(ProblemKind kind, std::string_view file, std::string detail,
               Severity severity = Severity::kCritical) {
    report.problems.push_back({kind, severity, std::string(file), std::move(detail)});
  }
};

// The `name` of the Entry that `lookup` (getpwuid_r or getgrgid_r) finds for
// `id`, or the number itself when there is none.
template <typename Entry, typename Id, typename Lookup>
std::string nameOrNumber(Id id, Lookup lookup, char* Entry::*name) {
  std::array<char, 4096> buffer{};
  Entry entry{};
  Entry* found = nullptr;
  if (lookup(id, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    return found->*name;
  }
  return std::to_string(id);
}

std::string userName(uid_t uid) { return nameOrNumber(uid, getpwuid_r, &passwd::pw_name); }

std::string groupName(gid_t gid) { return nameOrNumber(gid, getgrgid_r, &group::gr_name); }

// Files under mtls/ must exist once any of them does; the API hosts CA is
// delivered only by clusters that have one.
bool isRequired(const LayoutFile& layout, bool mtlsInstalled) {
  if (layout.due == file::Due::kDeliveredWithClusterCA) return false;
  return layout.dir != file::TreeDir::kMTLS || mtlsInstalled;
}

void checkMode(Inspection& inspection, const LayoutFile& layout, mode_t mode) {
  if (mode == layout.mode) return;
  const bool grantsMore = (mode & ~layout.mode) != 0;
  inspection.problem(ProblemKind::kWrongMode, layout.path,
                     fmt::format("mode {:04o}, want {:04o}", mode, layout.mode),
                     grantsMore ? Severity::kCritical : Severity::kWarning);
}

void checkValidity(Inspection& inspection, const LayoutFile& layout, const Certificate& cert) {
  const Clock::time_point now = inspection.opts.Now;
  if (now < cert.notBefore) {
    inspection.problem(ProblemKind::kNotYetValid, layout.path,
                       fmt::format("not before {}", lib::text::UTCTime(cert.notBefore)));
  } else if (now > cert.notAfter) {
    inspection.problem(ProblemKind::kExpired, layout.path,
                       fmt::format("not after {}", lib::text::UTCTime(cert.notAfter)));
  } else if (cert.notAfter - now <= inspection.opts.ExpiryWarning) {
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(cert.notAfter - now);
    inspection.problem(
        ProblemKind::kExpiring, layout.path,
        fmt::format("not after {}, {} left", lib::text::UTCTime(cert.notAfter), FormatDuration(left)),
        Severity::kWarning);
  }
}

// The label of the first PEM block of `contents` ("CERTIFICATE" for
// "-----BEGIN CERTIFICATE-----"); empty when there is none.
std::string_view firstPEMLabel(std::string_view contents) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  const size_t begin = contents.find(kBegin);
  if (begin == std::string_view::npos) return {};
  const std::string_view rest = contents.substr(begin + kBegin.size());
  const size_t end = rest.find("-----");
  if (end == std::string_view::npos || rest.substr(0, end).find('\n') != std::string_view::npos) {
    return {};
  }
  return rest.substr(0, end);
}

// What a file that should hold a PEM certificate holds instead, in words.
std::string notACertificate(std::string_view contents) {
  const std::string_view label = firstPEMLabel(contents);
  if (label.empty()) return "not a PEM certificate";
  if (label != "CERTIFICATE") return fmt::format("a PEM {} where a certificate is required", label);
  return "a PEM certificate that is not a valid X.509 certificate";
}

// What a file that should hold a PKCS #1 RSA private key holds instead, in
// words.
std::string notAnRSAKey(std::string_view contents) {
  const std::string_view label = firstPEMLabel(contents);
  if (label.empty()) return "not a PEM private key";
  if (label == "PRIVATE KEY") return "a PKCS #8 key where PKCS #1 RSA is required";
  if (label == "ENCRYPTED PRIVATE KEY") {
    return "an encrypted PKCS #8 key where PKCS #1 RSA is required";
  }
  if (label == "EC PRIVATE KEY") return "an EC key where PKCS #1 RSA is required";
  if (label == "RSA PRIVATE KEY") return "a PKCS #1 RSA key that is damaged or inconsistent";
  return fmt::format("a PEM {} where a PKCS #1 RSA private key is required", label);
}

void inspectCertificate(Inspection& inspection, FileReport& report, std::string_view contents) {
  const LayoutFile& layout = *report.layout;
  auto cert = pki::DecodeCertPEM(contents);
  if (!cert) {
    inspection.problem(ProblemKind::kUnparsable, layout.path, notACertificate(contents));
    return;
  }
  auto described = Describe(**cert);
  if (!described) {
    inspection.problem(ProblemKind::kUnparsable, layout.path, described.error().message());
    return;
  }
  if (described->subjectCN != layout.commonName) {
    inspection.problem(ProblemKind::kWrongCN, layout.path,
                       fmt::format("common name {}, want {}", errors::Quote(described->subjectCN),
                                   errors::Quote(layout.commonName)));
  }
  checkValidity(inspection, layout, *described);
  report.certificates.push_back(std::move(*described));
  inspection.material.certs.emplace(layout.path, std::move(*cert));
}

void inspectPrivateKey(Inspection& inspection, const LayoutFile& layout,
                       std::string_view contents) {
  auto key = pki::DecodePrivateKeyPEM(contents);
  if (!key) {
    inspection.problem(ProblemKind::kUnparsable, layout.path, notAnRSAKey(contents));
    return;
  }
  inspection.material.keys.emplace(layout.path, std::move(*key));
}

// The public key of `text` (sa.pub), decoded as InspectTree decodes it; null
// when it holds none.
pki::EVPPKeyPtr decodePublicKey(std::string_view text) {
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  pki::EVPPKeyPtr key(bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  ERR_clear_error();
  return key;
}

void inspectPublicKey(Inspection& inspection, const LayoutFile& layout, std::string_view contents) {
  pki::EVPPKeyPtr key = decodePublicKey(contents);
  if (key == nullptr) {
    inspection.problem(ProblemKind::kUnparsable, layout.path, "no PEM public key");
    return;
  }
  inspection.material.keys.emplace(layout.path, std::move(key));
}

void inspectBundle(Inspection& inspection, FileReport& report, std::string_view contents) {
  BioPtr bio(BIO_new_mem_buf(contents.data(), static_cast<int>(contents.size())));
  std::vector<pki::X509Ptr>& bundle = inspection.material.bundle;
  while (bio != nullptr) {
    pki::X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (cert == nullptr) break;
    if (auto described = Describe(*cert)) report.certificates.push_back(std::move(*described));
    bundle.push_back(std::move(cert));
  }
  ERR_clear_error();
  if (bundle.empty()) {
    inspection.problem(ProblemKind::kUnparsable, report.layout->path, "holds no certificate");
  }
}

void inspectContents(Inspection& inspection, FileReport& report, std::string_view contents) {
  const LayoutFile& layout = *report.layout;
  switch (layout.kind) {
    case FileKind::kCert:
      return inspectCertificate(inspection, report, contents);
    case FileKind::kKey:
      return inspectPrivateKey(inspection, layout, contents);
    case FileKind::kKeypair:
      return layout.source != nullptr ? inspectPrivateKey(inspection, layout, contents)
                                      : inspectPublicKey(inspection, layout, contents);
    case FileKind::kCABundle:
      return inspectBundle(inspection, report, contents);
  }
}

using ReadResult = errors::Result<std::optional<lib::file::RegularFile>>;

// `message` with the paths under `dir` written relative to it, as the
// layout names the files: "read etcd/ca.crt: permission denied".
std::string relativeToTree(std::string message, std::string_view dir) {
  const std::string prefix = fmt::format("{}/", dir);
  for (size_t at = message.find(prefix); at != std::string::npos; at = message.find(prefix, at)) {
    message.erase(at, prefix.size());
  }
  return message;
}

FileReport inspectFile(Inspection& inspection, const LayoutFile& layout, ReadResult& read,
                       bool mtlsInstalled) {
  FileReport report{.layout = &layout,
                    .present = !read || read->has_value(),
                    .required = isRequired(layout, mtlsInstalled)};
  if (!read) {
    inspection.problem(ProblemKind::kUnreadable, layout.path,
                       relativeToTree(read.error().message(), inspection.opts.Dir));
    return report;
  }
  if (!read->has_value()) {
    if (report.required) inspection.problem(ProblemKind::kMissing, layout.path, "no such file");
    return report;
  }
  lib::file::RegularFile& file = **read;
  report.mode = file.status.st_mode & 07777;
  report.uid = file.status.st_uid;
  report.gid = file.status.st_gid;
  report.owner = userName(report.uid);
  report.group = groupName(report.gid);
  report.sha256 = pki::SHA256Hex(file.contents);
  checkMode(inspection, layout, *report.mode);
  inspectContents(inspection, report, file.contents);
  lib::openssl::Wipe(file.contents);  // it may be a key
  return report;
}

// Whether `pub`, a certificate's SubjectPublicKeyInfo, is byte for byte the
// encoding of `key`'s public half; then the two keys are equal, and they need
// not be compared decoded.
bool encodesPublicHalf(const EVP_PKEY* key, const X509_PUBKEY* pub) {
  unsigned char* mine = nullptr;
  unsigned char* theirs = nullptr;
  const int mine_size = i2d_PUBKEY(key, &mine);
  const int theirs_size = pub != nullptr ? i2d_X509_PUBKEY(pub, &theirs) : -1;
  const bool same = mine_size > 0 && mine_size == theirs_size &&
                    std::equal(mine, mine + mine_size, theirs);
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
    decoded = decodePublicKey(text->second);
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

// Decodes the private key of `layout` held as text, as inspectPrivateKey does.
void decodeHeldKey(Inspection& inspection, const LayoutFile& layout) {
  const auto text = inspection.material.privateKeyTexts.find(layout.path);
  if (text != inspection.material.privateKeyTexts.end()) {
    inspectPrivateKey(inspection, layout, text->second);
  }
}

void checkKeyPairs(Inspection& inspection) {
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

void checkSignatures(Inspection& inspection) {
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
void checkBundle(Inspection& inspection) {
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

// What inspectCertificate keeps of the certificate file `contents` for the
// checks across files, through `cache`, and the problems of its validity
// period; nothing for a certificate it finds unparsable.
void certificateForFaults(Inspection& inspection, const LayoutFile& layout,
                          std::string_view contents, CertificateCache& cache) {
  auto cert = cache.Decode(contents);
  if (!cert) return;
  // What Describe() may fail on.
  if (!pki::SubjectCommonName(**cert)) return;
  auto notBefore = TimeOf(X509_get0_notBefore(cert->get()));
  auto notAfter = TimeOf(X509_get0_notAfter(cert->get()));
  if (!notBefore || !notAfter) return;
  Certificate period;
  period.notBefore = *notBefore;
  period.notAfter = *notAfter;
  checkValidity(inspection, layout, period);
  inspection.material.certs.emplace(layout.path, std::move(*cert));
}

// What the checks across files need of the file of `layout` with `contents`,
// which outlive the inspection when `held`. The CA bundle has no part in
// them.
void materialForFaults(Inspection& inspection, const LayoutFile& layout,
                       std::string_view contents, bool held, CertificateCache& cache) {
  switch (layout.kind) {
    case FileKind::kCert:
      return certificateForFaults(inspection, layout, contents, cache);
    case FileKind::kKey:
    case FileKind::kKeypair:
      if (layout.kind == FileKind::kKeypair && layout.source == nullptr) {
        inspection.material.publicKeyTexts.emplace(layout.path, contents);
      } else if (held) {
        inspection.material.privateKeyTexts.emplace(layout.path, contents);
      } else {
        inspectPrivateKey(inspection, layout, contents);
      }
      return;
    case FileKind::kCABundle:
      return;
  }
}

size_t layoutIndex(std::string_view path) {
  return static_cast<size_t>(file::FindLayoutFile(path) - file::LayoutFiles().data());
}

// Critical problems first, then by file in layout order, then by kind.
void sortProblems(std::vector<Problem>& problems) {
  std::ranges::sort(problems, {}, [](const Problem& problem) {
    return std::tuple(problem.severity != Severity::kCritical, layoutIndex(problem.file),
                      problem.kind, problem.detail);
  });
}

}  // namespace

std::string_view KindName(ProblemKind kind) {
  switch (kind) {
    case ProblemKind::kMissing:
      return "missing";
    case ProblemKind::kUnreadable:
      return "unreadable";
    case ProblemKind::kUnparsable:
      return "unparsable";
    case ProblemKind::kWrongMode:
      return "wrong-mode";
    case ProblemKind::kWrongCN:
      return "wrong-cn";
    case ProblemKind::kExpired:
      return "expired";
    case ProblemKind::kNotYetValid:
      return "not-yet-valid";
    case ProblemKind::kExpiring:
      return "expiring";
    case ProblemKind::kKeyMismatch:
      return "key-mismatch";
    case ProblemKind::kNotVerified:
      return "not-verified";
    case ProblemKind::kNotInBundle:
      return "not-in-bundle";
  }
  return "unknown";
}

std::string_view SeverityName(Severity severity) {
  return severity == Severity::kCritical ? "critical" : "warning";
}

errors::Result<Report> InspectTree(const InspectTreeOpts& opts) {
  if (auto isDir = lib::file::RequireDirectory(opts.Dir); !isDir) {
    return std::unexpected(isDir.error());
  }
  std::vector<ReadResult> reads;
  bool mtlsInstalled = false;
  for (const LayoutFile& layout : file::LayoutFiles()) {
    reads.push_back(lib::file::ReadRegularFile(fmt::format("{}/{}", opts.Dir, layout.path),
                                               file::MaxTreeFileSize));
    const bool present = !reads.back() || reads.back()->has_value();
    mtlsInstalled = mtlsInstalled || (present && layout.dir == file::TreeDir::kMTLS);
  }

  Inspection inspection{
      .opts = opts,
      .report = {.dir = opts.Dir, .checkedAt = opts.Now, .expiryWarning = opts.ExpiryWarning}};
  for (size_t i = 0; i < reads.size(); ++i) {
    inspection.report.files.push_back(
        inspectFile(inspection, file::LayoutFiles()[i], reads[i], mtlsInstalled));
  }
  checkKeyPairs(inspection);
  checkSignatures(inspection);
  checkBundle(inspection);
  sortProblems(inspection.report.problems);
  return std::move(inspection.report);
}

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

errors::Result<std::vector<std::string>> InstalledDeliveryFaults(const InspectTreeOpts& opts,
                                                                 const InstalledFiles& installed,
                                                                 CertificateCache& cache) {
  if (auto isDir = lib::file::RequireDirectory(opts.Dir); !isDir) {
    return std::unexpected(isDir.error());
  }
  Inspection inspection{
      .opts = opts,
      .report = {.dir = opts.Dir, .checkedAt = opts.Now, .expiryWarning = opts.ExpiryWarning}};
  for (const LayoutFile& layout : file::LayoutFiles()) {
    if (layout.kind == FileKind::kCABundle) continue;
    if (auto known = installed.find(layout.path); known != installed.end()) {
      materialForFaults(inspection, layout, known->second, /*held=*/true, cache);
      continue;
    }
    auto read = lib::file::ReadRegularFile(fmt::format("{}/{}", opts.Dir, layout.path),
                                           file::MaxTreeFileSize);
    if (!read || !*read) continue;  // missing or unreadable: no delivery fault
    materialForFaults(inspection, layout, (*read)->contents, /*held=*/false, cache);
    lib::openssl::Wipe((*read)->contents);  // it may be a key
  }
  cache.EndInspection();
  checkKeyPairs(inspection);
  checkSignatures(inspection);
  sortProblems(inspection.report.problems);
  return DeliveryFaults(inspection.report);
}

std::optional<Severity> WorstSeverity(const Report& report) {
  if (report.problems.empty()) return std::nullopt;
  return report.problems.front().severity;  // critical ones come first
}

std::vector<std::string> DeliveryFaults(const Report& report) {
  std::vector<std::string> faults;
  for (const Problem& problem : report.problems) {
    switch (problem.kind) {
      case ProblemKind::kExpired:
      case ProblemKind::kNotYetValid:
      case ProblemKind::kKeyMismatch:
      case ProblemKind::kNotVerified:
        faults.push_back(fmt::format("{}: {}", problem.file, KindName(problem.kind)));
        break;
      default:
        break;
    }
  }
  return faults;
}

std::string FormatDuration(std::chrono::seconds d) {
  using std::chrono::days;
  using std::chrono::hours;
  using std::chrono::minutes;
  if (d < std::chrono::seconds(0)) return "-" + FormatDuration(-d);
  const auto whole = [&d](auto unit) {
    const auto count = std::chrono::floor<decltype(unit)>(d);
    d -= count;
    return count.count();
  };
  const auto dd = whole(days(1));
  const auto hh = whole(hours(1));
  const auto mm = whole(minutes(1));
  const auto ss = d.count();
  if (dd > 0) return fmt::format("{}d {}h", dd, hh);
  if (hh > 0) return fmt::format("{}h {}m", hh, mm);
  if (mm > 0) return fmt::format("{}m {}s", mm, ss);
  return fmt::format("{}s", ss);
}

}  // namespace kestrune::inspect
