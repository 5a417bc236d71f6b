#include "internal/pkg/file/pkitree.h"

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <deque>
#include <span>
#include <string>
#include <vector>

#include "internal/pkg/file/layout.h"
#include "lib/pkg/file/file.h"
#include "pki/pkg/pki/pki.h"
#include "pki/pkg/pki/servertls.h"

namespace kestrune::file {
namespace {

// "/etc/kubernetes/pki/<fileName>", by plain concatenation; `fileName` may
// name a subdirectory, as in "etcd/ca.crt".
std::string fileNameInPKIDir(std::string_view fileName) {
  std::string path;
  path.reserve(PKITreeDir.size() + fileName.size() + 1);
  path.append(PKITreeDir).append("/").append(fileName);
  return path;
}

std::string pathOf(const LayoutFile& file) {
  return file.dir == TreeDir::kPKI ? fileNameInPKIDir(file.path)
                                   : PathToFileInMTLSDir(NameInDir(file));
}

// Ensures the five directories of the tree, in order, with mode exactly
// DirsPerm. Returns the first failure unchanged.
errors::Status ensureDirs() {
  const std::array<std::string, 5> dirs = {
      std::string(KubernetesDir),
      std::string(PKITreeDir),
      fmt::format("{}/etcd", PKITreeDir),
      fmt::format("{}/cilium", PKITreeDir),
      PathToFileInMTLSDir(""),
  };
  for (const std::string& dir : dirs) {
    if (auto ensured = lib::file::CheckOrCreateDir(dir, lib::file::DirsPerm); !ensured) {
      return ensured;
    }
  }
  return {};
}

// The mTLS cluster CA, then the API hosts CA when delivered, each followed by
// a line feed only as a separator.
std::string mtlsCABundle(const WritePKITreeOpts& opts) {
  std::string bundle;
  bundle.reserve(opts.MtlsClusterCACert.size() + opts.MtlsAPIHostsCACert.size() + 1);
  bundle.append(opts.MtlsClusterCACert);
  if (!opts.MtlsAPIHostsCACert.empty()) bundle.append("\n").append(opts.MtlsAPIHostsCACert);
  return bundle;
}

// The checked files of one delivery, in write order, in the groups in which
// they are installed. Files are written only once every due item has been
// checked, all together, so that their durable writes share the file
// system's journal commits; the files before the first failure are written
// and none after it, as when each file is written right after its check.
class Installation {
 public:
  // Adds the files of `group`, installed together or not at all.
  void Add(std::vector<lib::file::FileWrite> group) { groups_.push_back(std::move(group)); }

  // Keeps `contents` (a derived file) for as long as the installation lives.
  std::string_view Keep(std::string contents) { return kept_.emplace_back(std::move(contents)); }

  // Writes every group in order. Returns the first failure in write order:
  // the groups before the failing one are installed, the others are not.
  errors::Status Write() const {
    lib::file::WriteBatch batch;
    errors::Status added;
    for (const auto& group : groups_) {
      added = batch.Add(group);
      if (!added) break;
    }
    if (auto committed = batch.Commit(); !committed) return committed;
    return added;
  }

 private:
  std::vector<std::vector<lib::file::FileWrite>> groups_;
  std::deque<std::string> kept_;
};

// A file to write, with the context its write errors carry.
lib::file::FileWrite fileWrite(const LayoutFile& file, std::string path, std::string_view contents,
                               std::string_view what) {
  std::string context = fmt::format("error writing {} {}", path, what);
  return {std::move(path), contents, file.mode, std::move(context)};
}

errors::Status checkCert(const LayoutFile& file, const std::string& path,
                         std::string_view contents) {
  return pki::CheckCert(
      {.FileName = path, .Contents = contents, .ExpectedCN = std::string(file.commonName)});
}

// The contents of the installed file at `path`. Fails with "open <path>: no
// such file or directory" when there is none, or ReadRegularFile's errors.
errors::Result<std::string> installedFile(const std::string& path) {
  auto file = lib::file::ReadRegularFile(path, MaxTreeFileSize);
  if (!file) return std::unexpected(file.error());
  if (!*file) return std::unexpected(errors::Error::FromErrno("open", path, ENOENT));
  return std::move((*file)->contents);
}

// The client CAs of the bundle the server will load beside the masters'
// server pair: the one this delivery installs, or else the one on disk.
// Fails with "CA bundle <path>: <cause>" when that bundle gives the server
// no CA it can use, or with the error of reading the installed one.
errors::Result<std::vector<pki::X509Ptr>> clientCAsForServer(const WritePKITreeOpts& opts) {
  const std::string path = PathToFileInMTLSDir(MtlsCABundleName);
  errors::Result<std::string> bundle = opts.MtlsClusterCACert.empty()
                                           ? installedFile(path)
                                           : errors::Result<std::string>(mtlsCABundle(opts));
  if (!bundle) return std::unexpected(bundle.error());
  auto cas = pki::LoadClientCAs(*bundle);
  if (!cas) return std::unexpected(errors::Wrapf(cas.error(), "CA bundle {}", path));
  return cas;
}

// Checks the masters' server certificate and its key together, as the server
// loads them at start-up, and the CA bundle the server needs beside them;
// then the pair in a TLS context built as the server builds its own, with
// that bundle's CAs. Only then are both added, as one group, so that no later
// failure can leave a certificate without its key. Fails with the certificate
// check's errors, "error checking key <key>: <cause>", "unable to install
// <cert> and <key>: <cause>" or "error checking cert <cert>: <reason the
// server's TLS context refuses the pair>".
errors::Status ensureServerCertAndKey(const WritePKITreeOpts& opts, const LayoutFile& cert_file,
                                      const LayoutFile& key_file, Installation& installation) {
  std::string cert_path = pathOf(cert_file);
  std::string key_path = pathOf(key_file);
  const std::string_view cert = opts.*cert_file.source;
  const std::string_view key = opts.*key_file.source;
  if (auto checked = checkCert(cert_file, cert_path, cert); !checked) return checked;
  if (auto parsed = pki::DecodePrivateKeyPEM(key); !parsed) {
    return std::unexpected(errors::Wrapf(parsed.error(), "error checking key {}", key_path));
  }
  const auto unusable = [&](errors::Error cause) {
    return errors::Wrapf(std::move(cause), "unable to install {} and {}", cert_path, key_path);
  };
  auto pair = pki::LoadServerKeyPair(cert, key);
  if (!pair) return std::unexpected(unusable(pair.error()));
  auto cas = clientCAsForServer(opts);
  if (!cas) return std::unexpected(unusable(cas.error()));
  if (auto usable = pki::CheckServerContext(*pair, *cas); !usable) {
    return std::unexpected(errors::Wrapf(usable.error(), "error checking cert {}", cert_path));
  }
  installation.Add({fileWrite(cert_file, std::move(cert_path), cert, "certificate"),
                    fileWrite(key_file, std::move(key_path), key, "key")});
  return {};
}

// The service-account key pair: sa.key as delivered, sa.pub derived from it.
errors::Status ensureServiceAccountKeypair(const WritePKITreeOpts& opts, const LayoutFile& key_file,
                                           Installation& installation) {
  const LayoutFile& public_file = *FindLayoutFile(key_file.publicKeyIn);
  const std::string_view key = opts.*key_file.source;
  auto public_pem = pki::CheckKeypair(key);
  if (!public_pem) return std::unexpected(public_pem.error());
  installation.Add({fileWrite(key_file, pathOf(key_file), key, "private key")});
  installation.Add({fileWrite(public_file, pathOf(public_file),
                              installation.Keep(std::move(*public_pem)), "public key")});
  return {};
}

// Checks the certificates of an mTLS CA document, all of which go into the
// CA bundle, as the issuers of client certificates the server will take them
// for. Fails with "error checking cert <path>: <reason>".
errors::Status checkClientCA(const std::string& path, std::string_view contents) {
  if (auto usable = pki::CheckClientCADocument(contents); !usable) {
    return std::unexpected(errors::Wrapf(usable.error(), "error checking cert {}", path));
  }
  return {};
}

// Checks the due files of the layout in write order up to the first failure,
// adding each that passed to `installation`. Returns that failure unchanged.
errors::Status checkTree(const WritePKITreeOpts& opts, Installation& installation) {
  const std::span<const LayoutFile> layout = LayoutFiles();
  for (size_t i = 0; i < layout.size(); ++i) {
    const LayoutFile& file = layout[i];
    if (!IsDue(file, opts)) continue;
    if (file.source == nullptr) {
      if (file.kind == FileKind::kCABundle) {
        // The bundle's write errors are the file system's own, without context.
        installation.Add({{pathOf(file), installation.Keep(mtlsCABundle(opts)), file.mode, {}}});
      }
      continue;  // sa.pub comes with sa.key
    }
    const std::string_view contents = opts.*file.source;
    const bool withKey = i + 1 < layout.size() && layout[i + 1].stage == Stage::kCerts &&
                         layout[i + 1].kind == FileKind::kKey;
    errors::Status checked;
    if (withKey) {
      checked = ensureServerCertAndKey(opts, file, layout[++i], installation);
    } else if (file.kind == FileKind::kKeypair) {
      checked = ensureServiceAccountKeypair(opts, file, installation);
    } else if (file.kind == FileKind::kCert) {
      std::string path = pathOf(file);
      checked = checkCert(file, path, contents);
      if (checked && file.stage == Stage::kMtlsCA) checked = checkClientCA(path, contents);
      if (checked) installation.Add({fileWrite(file, std::move(path), contents, "certificate")});
    } else {
      checked = pki::CheckKey(contents);
      if (checked) installation.Add({fileWrite(file, pathOf(file), contents, "key")});
    }
    if (!checked) return checked;
  }
  return {};
}

errors::Status writeTree(const WritePKITreeOpts& opts, WriteFailure& failure) {
  failure = WriteFailure::kWrite;
  if (auto ensured = ensureDirs(); !ensured) return ensured;
  Installation installation;
  const errors::Status checked = checkTree(opts, installation);
  // A write failure comes before a failed check in write order.
  if (auto written = installation.Write(); !written) return written;
  failure = checked ? WriteFailure::kNone : WriteFailure::kRefused;
  return checked;
}

}  // namespace

bool HasMtlsFields(const WritePKITreeOpts& opts) {
  for (const LayoutFile& file : LayoutFiles()) {
    if (file.dir == TreeDir::kMTLS && file.source != nullptr && !(opts.*file.source).empty()) {
      return true;
    }
  }
  return false;
}

errors::Status WritePKITree(const WritePKITreeOpts& opts) {
  WriteFailure failure;
  return WritePKITree(opts, failure);
}

errors::Status WritePKITree(const WritePKITreeOpts& opts, WriteFailure& failure) {
  if (auto written = writeTree(opts, failure); !written) {
    return std::unexpected(
        errors::Wrapf(written.error(), "unable to write PKI tree on the filesystem"));
  }
  return {};
}

std::vector<std::string> DueFiles(const WritePKITreeOpts& opts) {
  std::vector<std::string> paths;
  for (const LayoutFile& file : LayoutFiles()) {
    if (IsDue(file, opts)) paths.push_back(pathOf(file));
  }
  return paths;
}

}  // namespace kestrune::file
