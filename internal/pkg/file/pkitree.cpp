#include "internal/pkg/file/pkitree.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "internal/pkg/file/generations.h"
#include "internal/pkg/file/layout.h"
#include "internal/pkg/file/transaction.h"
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

// Refuses a directory of the tree that is a symbolic link: the tree's files
// are written in the tree, never where a link leads, and no mode is set
// through one. Fails with "unable to use directory <dir>: it is a symbolic
// link".
errors::Status refuseLink(const std::string& dir) {
  struct stat status {};
  if (::lstat(dir.c_str(), &status) == 0 && S_ISLNK(status.st_mode)) {
    return std::unexpected(errors::Errorf("unable to use directory {}: it is a symbolic link", dir));
  }
  return {};
}

// Ensures the five directories of the tree, in order, with mode exactly
// DirsPerm, each refused when it is a symbolic link. Returns the first failure
// unchanged.
errors::Status ensureDirs() {
  const std::array<std::string, 5> dirs = {
      std::string(KubernetesDir),
      std::string(PKITreeDir),
      fmt::format("{}/etcd", PKITreeDir),
      fmt::format("{}/cilium", PKITreeDir),
      PathToFileInMTLSDir(""),
  };
  for (const std::string& dir : dirs) {
    if (auto refused = refuseLink(dir); !refused) return refused;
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

// Takes every file and writes none: the checks of a delivery alone.
class CheckOnly final : public lib::file::FileSink {
 public:
  errors::Status Add(std::span<const lib::file::FileWrite>) override { return {}; }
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

// The CAs of the mTLS CA bundle that the server will load, parsed once per
// delivery: those of the bundle this delivery installs, each known by the
// document it comes from, or else those of the installed bundle.
class ServerCAs {
 public:
  explicit ServerCAs(const WritePKITreeOpts& opts) : opts_(opts) {}

  // The CAs that the delivered document of `file`, the cluster CA's or the
  // API hosts CA's, puts into the bundle.
  std::span<const pki::X509Ptr> Of(const LayoutFile& file) {
    parseDelivered();
    const std::span<const pki::X509Ptr> all(cas_);
    return file.source == &WritePKITreeOpts::MtlsClusterCACert ? all.first(fromClusterCA_)
                                                               : all.subspan(fromClusterCA_);
  }

  // Every CA of the bundle. Fails with the error of reading the installed
  // bundle: "open <path>: no such file or directory", say.
  errors::Result<std::span<const pki::X509Ptr>> All() {
    if (!opts_.MtlsClusterCACert.empty()) {
      parseDelivered();
    } else if (!parsed_) {
      auto installed = installedFile(PathToFileInMTLSDir(MtlsCABundleName));
      if (!installed) return std::unexpected(installed.error());
      cas_ = pki::ClientCACertificates(*installed);
      parsed_ = true;
    }
    return std::span<const pki::X509Ptr>(cas_);
  }

 private:
  void parseDelivered() {
    if (parsed_) return;
    parsed_ = true;
    std::vector<size_t> ends;
    cas_ = pki::ClientCACertificates(mtlsCABundle(opts_), &ends);
    // A certificate whose block ends within the cluster CA's document, or
    // with the line feed after it, comes from that document.
    const size_t cluster_end =
        opts_.MtlsClusterCACert.size() + (opts_.MtlsAPIHostsCACert.empty() ? 0 : 1);
    fromClusterCA_ = static_cast<size_t>(
        std::ranges::count_if(ends, [&](size_t end) { return end <= cluster_end; }));
  }

  const WritePKITreeOpts& opts_;
  bool parsed_ = false;
  std::vector<pki::X509Ptr> cas_;
  size_t fromClusterCA_ = 0;
};

// Checks the masters' server certificate and its key together, as the server
// loads them at start-up, and the CA bundle the server needs beside them
// (`cas`): it must hold a CA the server can use. Then the pair in a TLS
// context built as the server builds its own, with that bundle's CAs. Only
// then are both added, as one group, so that no later failure can leave a
// certificate without its key. Fails with the certificate check's errors,
// "error checking key <key>: <cause>", "unable to install <cert> and <key>:
// <cause>" ("CA bundle <path>: <cause>" for the bundle) or "error checking
// cert <cert>: <reason the server's TLS context refuses the pair>".
errors::Status ensureServerCertAndKey(const WritePKITreeOpts& opts, const LayoutFile& cert_file,
                                      const LayoutFile& key_file, ServerCAs& cas,
                                      lib::file::FileSink& sink) {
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
  auto bundle = cas.All();
  if (!bundle) return std::unexpected(unusable(bundle.error()));
  if (auto any = pki::CheckAnyClientCA(*bundle); !any) {
    return std::unexpected(unusable(errors::Wrapf(any.error(), "CA bundle {}",
                                                  PathToFileInMTLSDir(MtlsCABundleName))));
  }
  if (auto usable = pki::CheckServerContext(*pair, *bundle); !usable) {
    return std::unexpected(errors::Wrapf(usable.error(), "error checking cert {}", cert_path));
  }
  const std::array<lib::file::FileWrite, 2> pair_files = {
      fileWrite(cert_file, std::move(cert_path), cert, "certificate"),
      fileWrite(key_file, std::move(key_path), key, "key")};
  return sink.Add(pair_files);
}

// Checks `cas`, the certificates that an mTLS CA document at `path` puts into
// the CA bundle, as the issuers of client certificates the server will take
// them for. Fails with "error checking cert <path>: <reason>".
errors::Status checkClientCAs(const std::string& path, std::span<const pki::X509Ptr> cas) {
  if (auto usable = pki::CheckClientCAs(cas); !usable) {
    return std::unexpected(errors::Wrapf(usable.error(), "error checking cert {}", path));
  }
  return {};
}

// An mTLS CA certificate: checked as any certificate, then the CAs it puts
// into the CA bundle (`cas`) as the server will use them. Fails with the
// certificate check's errors or "error checking cert <path>: <reason>".
errors::Status ensureMtlsCACert(const WritePKITreeOpts& opts, const LayoutFile& file,
                                std::span<const pki::X509Ptr> cas, lib::file::FileSink& sink) {
  std::string path = pathOf(file);
  const std::string_view contents = opts.*file.source;
  if (auto checked = checkCert(file, path, contents); !checked) return checked;
  if (auto usable = checkClientCAs(path, cas); !usable) return usable;
  const lib::file::FileWrite cert = fileWrite(file, std::move(path), contents, "certificate");
  return sink.Add({&cert, 1});
}

// Checks the due files of the layout in write order up to the first failure,
// adding each that passed to `sink`; with `presentOnly`, a delivered item
// that is empty is passed over instead of checked. Returns that failure, or
// the sink's, unchanged.
errors::Status checkTree(const WritePKITreeOpts& opts, lib::file::FileSink& sink,
                         bool presentOnly = false) {
  const std::span<const LayoutFile> layout = LayoutFiles();
  ServerCAs cas(opts);
  for (size_t i = 0; i < layout.size(); ++i) {
    const LayoutFile& file = layout[i];
    if (!IsDue(file, opts)) continue;
    if (presentOnly && file.source != nullptr && (opts.*file.source).empty()) continue;
    if (file.source == nullptr) {
      if (file.kind == FileKind::kCABundle) {
        // The bundle's write errors are the file system's own, without context.
        const std::string bundle = mtlsCABundle(opts);
        const lib::file::FileWrite write{pathOf(file), bundle, file.mode, {}};
        if (auto added = sink.Add({&write, 1}); !added) return added;
      }
      continue;  // sa.pub comes with sa.key
    }
    const std::string_view contents = opts.*file.source;
    const bool withKey = i + 1 < layout.size() && layout[i + 1].stage == Stage::kCerts &&
                         layout[i + 1].kind == FileKind::kKey;
    errors::Status checked;
    if (withKey) {
      checked = ensureServerCertAndKey(opts, file, layout[++i], cas, sink);
    } else if (file.kind == FileKind::kKeypair) {
      // sa.key as delivered, sa.pub derived from it, installed as one group.
      const LayoutFile& public_file = *FindLayoutFile(file.publicKeyIn);
      checked = pki::CheckAndWriteKeypair({.PrivateKeyFileName = pathOf(file),
                                           .PublicKeyFileName = pathOf(public_file),
                                           .PrivateKeyContents = contents},
                                          sink);
    } else if (file.kind == FileKind::kCert && file.stage == Stage::kMtlsCA) {
      checked = ensureMtlsCACert(opts, file, cas.Of(file), sink);
    } else if (file.kind == FileKind::kCert) {
      checked = pki::CheckAndWriteCert(
          {.FileName = pathOf(file), .Contents = contents, .ExpectedCN = std::string(file.commonName)},
          sink);
    } else {
      checked = pki::CheckAndWriteKey({.FileName = pathOf(file), .Contents = contents}, sink);
    }
    if (!checked) return checked;
  }
  return {};
}

// The checked files of one delivery go into one TreeWrite as soon as each
// has passed its check, so that its write-back runs while later items are
// checked; all are installed together once every due item has been checked,
// so that their durable writes share the file system's journal commits. The
// files before the first failure are installed and none after it, as when
// each file is written right after its check.
errors::Status writeTree(const WritePKITreeOpts& opts, WriteFailure& failure,
                         GenerationStore* generations, const GenerationOrigin& origin,
                         KeptGeneration& kept, const std::function<void()>& onChecked) {
  failure = WriteFailure::kWrite;
  kept = {};
  if (auto ensured = ensureDirs(); !ensured) return ensured;
  TreeWrite write(generations, origin, GenerationNeed::kBestEffort);
  const errors::Status checked = checkTree(opts, write);
  if (checked && onChecked) onChecked();
  const bool refused = !checked && !write.AddFailed();
  write.SetResult(refused ? "refused" : "written");
  // The failure to install an earlier group comes first in write order.
  if (auto written = write.Commit(kept); !written) return written;
  if (refused) failure = WriteFailure::kRefused;
  if (checked) failure = WriteFailure::kNone;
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
  KeptGeneration kept;
  return WritePKITree(opts, failure, nullptr, {}, kept);
}

errors::Status WritePKITree(const WritePKITreeOpts& opts, WriteFailure& failure,
                            GenerationStore* generations, const GenerationOrigin& origin,
                            KeptGeneration& kept, const std::function<void()>& checked) {
  if (auto written = writeTree(opts, failure, generations, origin, kept, checked); !written) {
    return std::unexpected(
        errors::Wrapf(written.error(), "unable to write PKI tree on the filesystem"));
  }
  return {};
}

errors::Status CheckPKITreeItems(const WritePKITreeOpts& opts) {
  CheckOnly checks;
  return checkTree(opts, checks, true);
}

std::vector<std::string> DueFiles(const WritePKITreeOpts& opts) {
  std::vector<std::string> paths;
  for (const LayoutFile& file : LayoutFiles()) {
    if (IsDue(file, opts)) paths.push_back(pathOf(file));
  }
  return paths;
}

}  // namespace kestrune::file
