// Inspection of an installed PKI tree: reads a directory laid out like
// /etc/kubernetes/pki (internal/pkg/file/layout.h), describes every file of
// the layout and lists what is wrong with the tree. Read only; never reports
// key material (the SHA-256 of a key file is reported, its contents are not).
//
// Which files must exist: every file of the layout except
// mtls/mtls-api-hosts-ca.crt (a delivery carries it only when the cluster has
// such a CA), and the files under mtls/ only once any file of the layout under
// mtls/ exists (a node without mutual TLS has none). A missing file that need
// not exist is no problem.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/pkg/file/layout.h"
#include "lib/pkg/errors/errors.h"
#include "pki/pkg/pki/pki.h"

namespace kestrune::inspect {

using Clock = std::chrono::system_clock;

// What is wrong with a file.
enum class ProblemKind {
  kMissing,      // a file that must exist does not
  kUnreadable,   // it cannot be opened or read, or is not a regular file
  kUnparsable,   // its contents are not what the file holds (PEM certificate, PKCS #1 key, ...)
  kWrongMode,    // its mode differs from the layout's
  kWrongCN,      // a certificate's subject common name differs from the layout's
  kExpired,      // a certificate is past its not-after time
  kNotYetValid,  // a certificate is before its not-before time
  kExpiring,     // a certificate expires within the warning window
  kKeyMismatch,  // a private key's public half is not the one its certificate (or sa.pub) holds
  kNotVerified,  // a leaf does not verify against the certificate of its CA
  kNotInBundle,  // the mTLS CA bundle lacks a CA certificate of the tree
};

// How bad a problem is: a warning (something expires soon, a mode stricter
// than the layout's) or critical (the rest).
enum class Severity { kWarning, kCritical };

// The stable name of `kind`: "missing", "unreadable", "unparsable",
// "wrong-mode", "wrong-cn", "expired", "not-yet-valid", "expiring",
// "key-mismatch", "not-verified" or "not-in-bundle".
std::string_view KindName(ProblemKind kind);

// "warning" or "critical".
std::string_view SeverityName(Severity severity);

struct Problem {
  ProblemKind kind;
  Severity severity;
  std::string file;    // relative to the inspected directory, as in the layout
  std::string detail;  // what was found, in words; never key material
};

// What a certificate says about itself.
struct Certificate {
  std::string subjectCN;
  std::string issuer;                         // the issuer's name, RFC 2253 ("CN=kubernetes")
  std::vector<std::string> subjectAltNames;   // "DNS:localhost", "IP Address:127.0.0.1", ...
  std::vector<std::string> keyUsage;          // RFC 5280 names: "digitalSignature", ...
  std::vector<std::string> extendedKeyUsage;  // "serverAuth", "clientAuth", ...
  Clock::time_point notBefore;
  Clock::time_point notAfter;
};

// One file of the layout as found.
struct FileReport {
  const file::LayoutFile* layout;  // its entry in file::LayoutFiles()
  bool present = false;            // a file exists at its path (readable or not)
  bool required = false;           // it must exist (see the top of this header)
  // The rest only for a present file that could be read.
  std::optional<mode_t> mode{};  // permission bits
  uid_t uid = 0;
  gid_t gid = 0;
  std::string owner{};   // user name, or the number when it has none
  std::string group{};   // group name, or the number when it has none
  std::string sha256{};  // of the whole contents, lower-case hex as sha256sum prints it
  // A certificate file: the certificate of its first PEM block, as the
  // writer checks it; the CA bundle: every certificate it holds.
  std::vector<Certificate> certificates{};
};

// The inspection of one directory.
struct Report {
  std::string dir{};
  Clock::time_point checkedAt{};
  std::chrono::seconds expiryWarning{};
  std::vector<FileReport> files{};  // in layout order
  std::vector<Problem> problems{};  // critical ones first, then in layout order
};

struct InspectTreeOpts {
  std::string Dir = std::string(file::PKITreeDir);
  Clock::time_point Now = Clock::now();                        // validity is judged at this time
  std::chrono::seconds ExpiryWarning = std::chrono::days(30);  // kExpiring within this window
};

// Inspects the tree under opts.Dir. For every file of the layout: presence,
// mode, owner and group, SHA-256; for certificates their names, usages and
// validity, and whether the common name is the layout's. Across files: each
// private key belongs to its certificate (sa.key to sa.pub), each leaf
// verifies at opts.Now against only the certificate of its CA, and the CA
// bundle holds mtls-cluster-ca.crt (and mtls-api-hosts-ca.crt when it
// exists). A check that needs a file that is missing or bad is skipped; that
// file has its own problem. Fails only when opts.Dir is not a directory that
// can be read: "stat <dir>: <reason>" or "read <dir>: not a directory".
errors::Result<Report> InspectTree(const InspectTreeOpts& opts);

// A certificate as described in a report, with its fingerprint.
struct DescribedCertificate {
  Certificate certificate;
  std::string sha256;  // of its DER encoding, lower-case hex
};

// The first certificate of the PEM text `pem`, described as InspectTree
// describes one. Fails with DecodeCertPEM's errors or "a subject common name
// that is not text".
errors::Result<DescribedCertificate> DescribeCertificatePEM(std::string_view pem);

// The worst severity among the problems of `report`; nullopt when there are none.
std::optional<Severity> WorstSeverity(const Report& report);

// The problems of `report` that a delivery can bring in and the writer does
// not look for, as "<file>: <kind>": a certificate outside its validity
// period, a key that does not belong to its certificate, a leaf that does not
// verify against its CA.
std::vector<std::string> DeliveryFaults(const Report& report);

// Certificates decoded by the inspections of a tree, by the exact contents of
// their files, so that a certificate installed again unchanged is not decoded
// again: decoding a certificate is the dearest part of an inspection. Holds
// the certificates of the latest inspection only (public material, a few
// dozen at most; a document that also holds a private key is never kept).
// Not safe for concurrent use.
class CertificateCache {
 public:
  // The certificate of the first PEM block of `contents`, as
  // pki::DecodeCertPEM decodes it (a reference of its own), and its errors.
  errors::Result<pki::X509Ptr> Decode(std::string_view contents);

  // Ends an inspection: from now on only the certificates that it decoded or
  // found here are kept.
  void EndInspection();

 private:
  std::map<std::string, pki::X509Ptr, std::less<>> kept_;  // from the inspection before
  std::map<std::string, pki::X509Ptr, std::less<>> used_;  // by the inspection under way
};

// The contents of files known to be installed, by their path in the layout
// ("etcd/ca.crt"); the views must outlive the call they are given to.
using InstalledFiles = std::map<std::string_view, std::string_view>;

// DeliveryFaults(*InspectTree(opts)), computed only from what those faults
// need: each file of `installed` is taken to hold exactly its contents there
// (not read again), the others are read; nothing is hashed or described, and
// certificates are decoded through `cache`. Fails as InspectTree does.
errors::Result<std::vector<std::string>> InstalledDeliveryFaults(const InspectTreeOpts& opts,
                                                                 const InstalledFiles& installed,
                                                                 CertificateCache& cache);

// `d` in its two largest units: "29d 23h", "5h 10m", "42m 5s", "30s";
// a negative duration with a leading "-".
std::string FormatDuration(std::chrono::seconds d);

}  // namespace kestrune::inspect
