/*
 * Inspects one file of the tree at a time and records what is wrong with it. InspectFile takes the
 * result of a read, fills in the file's report and hands the contents to the check for the file's
 * kind. Those checks add problems to the shared Inspection and leave decoded keys and certificates
 * in its material, by layout path, for the checks across files. A key or certificate file that
 * cannot be decoded leaves nothing there, so later checks skip it instead of reporting it twice.
 */
#include "internal/pkg/inspect/internal/file_checks.h"

#include <fmt/format.h>
#include <grp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <pwd.h>

#include <array>
#include <chrono>
#include <string>
#include <utility>

#include "internal/pkg/inspect/internal/describe.h"
#include "lib/pkg/openssl/openssl.h"
#include "lib/pkg/text/text.h"

namespace kestrune::inspect {
namespace {

using file::FileKind;
using file::LayoutFile;

using BioPtr = lib::openssl::Ptr<BIO, BIO_free>;

// The `name` of the Entry that `lookup` (getpwuid_r or getgrgid_r) finds for
// `id`, or the number itself when there is none.
template <typename Entry, typename Id, typename Lookup>
std::string nameOrNumber(Id id, Lookup lookup, char* Entry::*name) {
  std::array<char, 4096> buffer{};
  Entry entry{};
  Entry* found = nullptr;
  // A failed lookup, such as an entry too large for the buffer, is treated like an unknown id and
  // gives the number.
  if (lookup(id, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    // The name points into the local buffer, so it has to be copied into the returned string here.
    return found->*name;
  }
  return std::to_string(id);
}

std::string userName(uid_t uid) { return nameOrNumber(uid, getpwuid_r, &passwd::pw_name); }

std::string groupName(gid_t gid) { return nameOrNumber(gid, getgrgid_r, &group::gr_name); }

// Files under mtls/ must exist once any of them does; the API hosts CA is
// delivered only by clusters that have one.
bool isRequired(const LayoutFile& layout, bool mtlsInstalled) {
  // This comes before the mTLS rule, so such a file stays optional even when other files under
  // mtls/ exist.
  if (layout.due == file::Due::kDeliveredWithClusterCA) return false;
  return layout.dir != file::TreeDir::kMTLS || mtlsInstalled;
}

void checkMode(Inspection& inspection, const LayoutFile& layout, mode_t mode) {
  if (mode == layout.mode) return;
  // Only bits beyond the layout's make it critical. Against 0600, mode 0640 adds 0040 and is
  // critical, while 0400 adds nothing and is a warning; 0440 is critical too, although it also
  // lacks a bit.
  const bool grantsMore = (mode & ~layout.mode) != 0;
  inspection.problem(ProblemKind::kWrongMode, layout.path,
                     fmt::format("mode {:04o}, want {:04o}", mode, layout.mode),
                     grantsMore ? Severity::kCritical : Severity::kWarning);
}

// The label of the first PEM block of `contents` ("CERTIFICATE" for
// "-----BEGIN CERTIFICATE-----"); empty when there is none.
std::string_view firstPEMLabel(std::string_view contents) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  const size_t begin = contents.find(kBegin);
  if (begin == std::string_view::npos) return {};
  const std::string_view rest = contents.substr(begin + kBegin.size());
  const size_t end = rest.find("-----");
  // The label has to close on the line it began on; otherwise the search could run into the body
  // and put file contents into a problem's text.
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
  // The caller has already failed to decode the file, so a correct label means that the contents
  // behind it are bad.
  return "a PEM certificate that is not a valid X.509 certificate";
}

// What a file that should hold a PKCS #1 RSA private key holds instead, in
// words.
std::string notAnRSAKey(std::string_view contents) {
  // Called once decoding has failed, to name the reason from the label alone, so no key text
  // reaches the report.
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
  // A wrong name does not end the check: the validity is still judged, and the certificate is
  // still kept for the key and signature checks.
  if (described->subjectCN != layout.commonName) {
    inspection.problem(ProblemKind::kWrongCN, layout.path,
                       fmt::format("common name {}, want {}", errors::Quote(described->subjectCN),
                                   errors::Quote(layout.commonName)));
  }
  CheckValidity(inspection, layout, *described);
  // The description is moved away here, so checks that read it must come before this line.
  report.certificates.push_back(std::move(*described));
  inspection.material.certs.emplace(layout.path, std::move(*cert));
}

void inspectPublicKey(Inspection& inspection, const LayoutFile& layout, std::string_view contents) {
  pki::EVPPKeyPtr key = DecodePublicKey(contents);
  if (key == nullptr) {
    inspection.problem(ProblemKind::kUnparsable, layout.path, "no PEM public key");
    return;
  }
  // Stored under its own path, where isPrivateHalfOf looks it up when a private key names this
  // file as the holder of its public half.
  inspection.material.keys.emplace(layout.path, std::move(key));
}

void inspectBundle(Inspection& inspection, FileReport& report, std::string_view contents) {
  BioPtr bio(BIO_new_mem_buf(contents.data(), static_cast<int>(contents.size())));
  std::vector<pki::X509Ptr>& bundle = inspection.material.bundle;
  while (bio != nullptr) {
    pki::X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    // The end of the text also shows up as a failed read, so this is the normal way out, and the
    // error it leaves is cleared below.
    if (cert == nullptr) break;
    // A certificate that cannot be described is missing from the report but still joins the
    // bundle, so CheckBundle can match it.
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
      return InspectPrivateKey(inspection, layout, contents);
    case FileKind::kKeypair:
      // An entry without a source is the public half and is parsed as such; materialForFaults
      // makes the same split.
      return layout.source != nullptr ? InspectPrivateKey(inspection, layout, contents)
                                      : inspectPublicKey(inspection, layout, contents);
    case FileKind::kCABundle:
      return inspectBundle(inspection, report, contents);
  }
}

// `message` with the paths under `dir` written relative to it, as the
// layout names the files: "read etcd/ca.crt: permission denied".
std::string relativeToTree(std::string message, std::string_view dir) {
  const std::string prefix = fmt::format("{}/", dir);
  // The search resumes where the prefix was cut out, and each round removes at least the slash, so
  // the loop ends.
  for (size_t at = message.find(prefix); at != std::string::npos; at = message.find(prefix, at)) {
    message.erase(at, prefix.size());
  }
  return message;
}

}  // namespace

// Reports at most one problem and reads only the two times of `cert`, since certificateForFaults
// fills in nothing else. Both ends of the period count as valid: at exactly notAfter the
// certificate is not expired but expiring, with "0s left".
void CheckValidity(Inspection& inspection, const LayoutFile& layout, const Certificate& cert) {
  const Clock::time_point now = inspection.opts.Now;
  if (now < cert.notBefore) {
    inspection.problem(ProblemKind::kNotYetValid, layout.path,
                       fmt::format("not before {}", lib::text::UTCTime(cert.notBefore)));
  } else if (now > cert.notAfter) {
    inspection.problem(ProblemKind::kExpired, layout.path,
                       fmt::format("not after {}", lib::text::UTCTime(cert.notAfter)));
  } else if (cert.notAfter - now <= inspection.opts.ExpiryWarning) {
    // With a 30-day window and 29 days, 23 hours and 30 minutes to go, the text ends in "29d 23h
    // left".
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(cert.notAfter - now);
    inspection.problem(ProblemKind::kExpiring, layout.path,
                       fmt::format("not after {}, {} left", lib::text::UTCTime(cert.notAfter),
                                   FormatDuration(left)),
                       Severity::kWarning);
  }
}

// Also serves the delivery checks: materialForFaults calls it for files it has just read, and
// decodeHeldKey for held text that matchesUndecoded could not settle.
void InspectPrivateKey(Inspection& inspection, const LayoutFile& layout,
                       std::string_view contents) {
  auto key = pki::DecodePrivateKeyPEM(contents);
  if (!key) {
    inspection.problem(ProblemKind::kUnparsable, layout.path, notAnRSAKey(contents));
    return;
  }
  inspection.material.keys.emplace(layout.path, std::move(*key));
}

pki::EVPPKeyPtr DecodePublicKey(std::string_view text) {
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  pki::EVPPKeyPtr key(bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  // Failure is reported by the null key alone; the error queue is emptied so that later OpenSSL
  // calls do not find a stale entry.
  ERR_clear_error();
  return key;
}

FileReport InspectFile(Inspection& inspection, const LayoutFile& layout, ReadResult& read,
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
  // Drops the file type but keeps the set-id and sticky bits, so 0100644 becomes 0644 and a stray
  // setuid bit still counts as a wrong mode.
  report.mode = file.status.st_mode & 07777;
  report.uid = file.status.st_uid;
  report.gid = file.status.st_gid;
  report.owner = userName(report.uid);
  report.group = groupName(report.gid);
  report.sha256 = pki::SHA256Hex(file.contents);
  checkMode(inspection, layout, *report.mode);
  inspectContents(inspection, report, file.contents);
  // Must stay after the hash and the content checks, which read this buffer; what they keep is
  // decoded or copied, not a view of it.
  lib::openssl::Wipe(file.contents);  // it may be a key
  return report;
}

}  // namespace kestrune::inspect
