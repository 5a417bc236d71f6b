// The layout of the PKI tree: every file under /etc/kubernetes/pki, in the
// order the tree writer writes it, with the field it is delivered in, the
// common name a certificate must carry, its mode, when a delivery writes it,
// and how the files belong together (a key and its certificate, a leaf and
// the CA that signs it).
//
// This table is the one description of the tree: the writer, kestrunectl and
// the inspection of an installed tree all read it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "internal/pkg/file/pkitree.h"

namespace kestrune::file {

// The directory that holds the tree's directory; the writer makes both.
inline constexpr std::string_view KubernetesDir = "/etc/kubernetes";
// The directory the tree lives in.
inline constexpr std::string_view PKITreeDir = "/etc/kubernetes/pki";
static_assert(PKITreeDir.starts_with(KubernetesDir));

// Names in the mutual-TLS directory ("mtls" under PKITreeDir) of the files
// the daemon's own TLS server loads: the bundle of the CAs its clients'
// certificates are checked against, its certificate and its key.
inline constexpr std::string_view MtlsCABundleName = "mtls-ca-bundle.crt";
inline constexpr std::string_view MtlsServerCertName = "mtls-server-masters.crt";
inline constexpr std::string_view MtlsServerKeyName = "mtls-server-masters.key";

// No file of the tree is larger: a delivery above 4 MiB is refused whole.
inline constexpr size_t MaxTreeFileSize = 4 << 20;

// The write stages, in the order the writer runs them.
enum class Stage {
  kCACerts,                // the four cluster CA certificates
  kCAKeys,                 // their keys
  kServiceAccountKeypair,  // sa.key and sa.pub
  kMtlsCA,                 // the mTLS CAs and the CA bundle
  kCerts,                  // the component certificates, then the masters' mTLS ones
  kKeys,                   // their keys, in the same order (but the one below)
  // The one key in kCerts, right after its certificate, is the masters' mTLS
  // server key: the server loads it with its certificate at start-up, so the
  // two are checked together and installed as one.
};

// What a file holds and how the writer checks it.
enum class FileKind {
  kCert,      // one certificate, checked for its common name
  kKey,       // a PKCS #1 RSA private key
  kKeypair,   // the service-account pair: sa.key as delivered, sa.pub derived from it
  kCABundle,  // the certificates of the mTLS CA stage, joined by line feeds; not checked
};

// Which path helper of the writer names a file: the PKI directory (the name
// may hold a subdirectory, "etcd/ca.crt") or the mTLS directory.
enum class TreeDir { kPKI, kMTLS };

// When a delivery writes a file.
enum class Due {
  kAlways,
  kNewTree,                 // NewPKITree is set
  kMtlsPresent,             // HasMtlsFields
  kClusterCADelivered,      // MtlsClusterCACert is not empty
  kDeliveredWithClusterCA,  // its own field and MtlsClusterCACert are not empty
};

// The member of WritePKITreeOpts a file is delivered in.
using Source = std::string_view WritePKITreeOpts::*;

// One file of the tree.
struct LayoutFile {
  Stage stage;
  FileKind kind;
  TreeDir dir;
  std::string_view path;        // relative to PKITreeDir, e.g. "mtls/mtls-ca-bundle.crt"
  Source source;                // nullptr for the derived sa.pub and CA bundle
  std::string_view field;       // the MasterPKITask field of `source`; empty when derived
  std::string_view commonName;  // the subject common name; certificates only
  mode_t mode;                  // the mode a new file gets (less the umask)
  Due due;
  std::string_view
      publicKeyIn;            // private keys: the file with the public half (certificate, sa.pub)
  std::string_view signedBy;  // leaf certificates: the certificate of the CA that signs it
};

// Every file of the tree in write order: 42 delivered ones, sa.pub and the CA
// bundle.
std::span<const LayoutFile> LayoutFiles();

// The file at `path` (relative to PKITreeDir), or nullptr when the tree has
// no such file.
const LayoutFile* FindLayoutFile(std::string_view path);

// Whether `file` is installed in one group with the file after it in write
// order: sa.key with sa.pub, the masters' mTLS server certificate with its
// key, so that neither is ever found without the other.
bool InstalledWithNext(const LayoutFile& file);

// The name of `file` as the writer's path helper for its directory takes it:
// the path without "mtls/" for TreeDir::kMTLS, the whole path otherwise.
std::string_view NameInDir(const LayoutFile& file);

// The path of `fileName` in the mutual-TLS directory: PKITreeDir, "mtls"
// and `fileName` joined and cleaned (no empty, "." or ".." element, no
// trailing separator). An empty `fileName` gives the directory itself.
std::string PathToFileInMTLSDir(std::string_view fileName);

// Whether a delivery of `opts` writes `file` (the due condition; for a
// derived file, that of the files it is made from).
bool IsDue(const LayoutFile& file, const WritePKITreeOpts& opts);

}  // namespace kestrune::file
