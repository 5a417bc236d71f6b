#include "internal/pkg/file/pkitree.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "internal/pkg/file/generations.h"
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

// Where a write keeps the generation it makes, and for whom.
struct Keeping {
  GenerationStore& store;
  GenerationOrigin origin;
};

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

  // Writes every group in order, after the generation that `keeping` (when
  // not null) makes of the files replaced. Returns the first failure in
  // write order: the groups before the failing one are installed, the others
  // are not.
  errors::Status Write(const Keeping* keeping) const {
    std::optional<PendingGeneration> generation;
    if (keeping != nullptr && !groups_.empty()) {
      auto begun = keeping->store.Begin(keeping->origin, paths());
      if (!begun) return std::unexpected(begun.error());
      generation.emplace(std::move(*begun));
    }
    lib::file::WriteBatch batch;
    errors::Status added;
    for (const auto& group : groups_) {
      added = batch.Add(group);
      if (!added) break;
    }
    if (generation) {
      if (auto completed = keeping->store.Complete(*generation); !completed) return completed;
    }
    auto committed = batch.Commit();
    if (generation) keeping->store.Finish(*generation, committed && added);
    if (!committed) return committed;
    return added;
  }

 private:
  // The paths of every file added, in write order.
  std::vector<std::string> paths() const {
    std::vector<std::string> all;
    for (const auto& group : groups_) {
      for (const lib::file::FileWrite& file : group) all.push_back(file.path);
    }
    return all;
  }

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
                                      Installation& installation) {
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
  installation.Add({fileWrite(cert_file, std::move(cert_path), cert, "certificate"),
                    fileWrite(key_file, std::move(key_path), key, "key")});
  return {};
}

// The service-account key pair: sa.key as delivered, sa.pub derived from it,
// installed as one group so that no failure leaves a key beside the public
// half of another.
errors::Status ensureServiceAccountKeypair(const WritePKITreeOpts& opts, const LayoutFile& key_file,
                                           Installation& installation) {
  const LayoutFile& public_file = *FindLayoutFile(key_file.publicKeyIn);
  const std::string_view key = opts.*key_file.source;
  auto public_pem = pki::CheckKeypair(key);
  if (!public_pem) return std::unexpected(public_pem.error());
  const std::string_view public_key = installation.Keep(std::move(*public_pem));
  installation.Add({fileWrite(key_file, pathOf(key_file), key, "private key"),
                    fileWrite(public_file, pathOf(public_file), public_key, "public key")});
  return {};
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

// Checks the due files of the layout in write order up to the first failure,
// adding each that passed to `installation`; with `presentOnly`, a delivered
// item that is empty is passed over instead of checked. Returns that failure
// unchanged.
errors::Status checkTree(const WritePKITreeOpts& opts, Installation& installation,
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
        installation.Add({{pathOf(file), installation.Keep(mtlsCABundle(opts)), file.mode, {}}});
      }
      continue;  // sa.pub comes with sa.key
    }
    const std::string_view contents = opts.*file.source;
    const bool withKey = i + 1 < layout.size() && layout[i + 1].stage == Stage::kCerts &&
                         layout[i + 1].kind == FileKind::kKey;
    errors::Status checked;
    if (withKey) {
      checked = ensureServerCertAndKey(opts, file, layout[++i], cas, installation);
    } else if (file.kind == FileKind::kKeypair) {
      checked = ensureServiceAccountKeypair(opts, file, installation);
    } else if (file.kind == FileKind::kCert) {
      std::string path = pathOf(file);
      checked = checkCert(file, path, contents);
      if (checked && file.stage == Stage::kMtlsCA) checked = checkClientCAs(path, cas.Of(file));
      if (checked) installation.Add({fileWrite(file, std::move(path), contents, "certificate")});
    } else {
      checked = pki::CheckKey(contents);
      if (checked) installation.Add({fileWrite(file, pathOf(file), contents, "key")});
    }
    if (!checked) return checked;
  }
  return {};
}

errors::Status writeTree(const WritePKITreeOpts& opts, WriteFailure& failure,
                         GenerationStore* generations, const GenerationOrigin& origin) {
  failure = WriteFailure::kWrite;
  if (auto ensured = ensureDirs(); !ensured) return ensured;
  Installation installation;
  const errors::Status checked = checkTree(opts, installation);
  std::optional<Keeping> keeping;
  if (generations != nullptr && generations->Keep() > 0) {
    keeping.emplace(*generations, origin);
    keeping->origin.Result = checked ? "written" : "refused";
  }
  // A write failure comes before a failed check in write order.
  if (auto written = installation.Write(keeping ? &*keeping : nullptr); !written) return written;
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
  return WritePKITree(opts, failure, nullptr, {});
}

errors::Status WritePKITree(const WritePKITreeOpts& opts, WriteFailure& failure,
                            GenerationStore* generations, const GenerationOrigin& origin) {
  if (auto written = writeTree(opts, failure, generations, origin); !written) {
    return std::unexpected(
        errors::Wrapf(written.error(), "unable to write PKI tree on the filesystem"));
  }
  return {};
}

errors::Status CheckPKITreeItems(const WritePKITreeOpts& opts) {
  Installation unused;
  return checkTree(opts, unused, true);
}

std::vector<std::string> DueFiles(const WritePKITreeOpts& opts) {
  std::vector<std::string> paths;
  for (const LayoutFile& file : LayoutFiles()) {
    if (IsDue(file, opts)) paths.push_back(pathOf(file));
  }
  return paths;
}

}  // namespace kestrune::file
