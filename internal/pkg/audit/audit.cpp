#include "internal/pkg/audit/audit.h"

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cerrno>

#include "lib/pkg/file/file.h"
#include "lib/pkg/openssl/openssl.h"
#include "log/pkg/log/json.h"
#include "pki/pkg/pki/pki.h"

namespace kestrune::audit {
namespace {

constexpr mode_t kAuditFilePerm = 0640;
// Larger files are not hashed: no file of the tree comes near.
constexpr size_t kMaxHashedFileSize = 16 << 20;

void appendText(std::string& out, std::string_view key, std::string_view value) {
  out.append(",");
  log::AppendJSONString(out, key);
  out.append(":");
  log::AppendJSONString(out, value);
}

// Nothing when `value` is absent.
void appendText(std::string& out, std::string_view key, const std::optional<std::string>& value) {
  if (value) appendText(out, key, std::string_view(*value));
}

void appendBool(std::string& out, std::string_view key, bool value) {
  out.append(",");
  log::AppendJSONString(out, key);
  out.append(value ? ":true" : ":false");
}

void appendFile(std::string& out, const FileChange& file) {
  out.append("{\"path\":");
  log::AppendJSONString(out, file.Path);
  appendText(out, "old_sha256", file.OldSHA256);
  appendText(out, "new_sha256", file.NewSHA256);
  appendBool(out, "changed", file.OldSHA256 != file.NewSHA256);
  out.append("}");
}

void appendRestart(std::string& out, const Restart& restart) {
  out.append("{\"unit\":");
  log::AppendJSONString(out, restart.Unit);
  appendText(out, "outcome", std::string_view(restart.Error ? "failure" : "success"));
  appendText(out, "error", restart.Error);
  out.append("}");
}

template <typename T, typename Append>
void appendList(std::string& out, std::string_view key, const std::vector<T>& items,
                Append append) {
  out.append(",");
  log::AppendJSONString(out, key);
  out.append(":[");
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.append(",");
    append(out, items[i]);
  }
  out.append("]");
}

}  // namespace

std::string EncodeRecord(const Record& record) {
  std::string out = "{\"ts\":";
  log::AppendJSONTime(out, record.Time);
  appendText(out, "task_id", std::string_view(record.TaskID));
  appendText(out, "peer", std::string_view(record.Peer));
  if (record.Client) {
    appendText(out, "client_subject", std::string_view(record.Client->Subject));
    appendText(out, "client_sha256", std::string_view(record.Client->SHA256));
  }
  appendBool(out, "new_pki_tree", record.NewPKITree);
  appendText(out, "result", std::string_view(record.Result));
  appendText(out, "error", record.Error);
  appendList(out, "files", record.Files, appendFile);
  appendList(out, "restarts", record.Restarts, appendRestart);
  out.append("}\n");
  return out;
}

std::optional<std::string> FileSHA256(const std::string& path) {
  auto read = lib::file::ReadRegularFile(path, kMaxHashedFileSize);
  if (!read || !*read) return std::nullopt;
  std::string& contents = (*read)->contents;
  std::string digest = pki::SHA256Hex(contents);
  lib::openssl::Wipe(contents);
  return digest;
}

std::optional<ClientCertificate> DescribeCertificate(std::string_view pem) {
  auto cert = pki::DecodeCertPEM(pem);
  if (!cert) return std::nullopt;
  unsigned char* der = nullptr;
  const int size = i2d_X509(cert->get(), &der);
  if (size <= 0) return std::nullopt;
  std::string fingerprint = pki::SHA256Hex(
      std::string_view(reinterpret_cast<const char*>(der), static_cast<size_t>(size)));
  OPENSSL_free(der);
  const lib::openssl::Ptr<BIO, BIO_free> text(BIO_new(BIO_s_mem()));
  if (!text ||
      X509_NAME_print_ex(text.get(), X509_get_subject_name(cert->get()), 0, XN_FLAG_RFC2253) < 0) {
    return std::nullopt;
  }
  char* data = nullptr;
  const long length = BIO_get_mem_data(text.get(), &data);
  return ClientCertificate{std::string(data, static_cast<size_t>(length)), std::move(fingerprint)};
}

errors::Result<std::unique_ptr<Trail>> Trail::Open(std::string path) {
  auto fd = lib::file::OpenAppend(path, kAuditFilePerm);
  if (!fd) return std::unexpected(fd.error());
  return std::unique_ptr<Trail>(new Trail(std::move(path), *fd));
}

Trail::~Trail() { ::close(fd_); }

errors::Status Trail::Append(const Record& record) {
  const std::string line = EncodeRecord(record);
  const std::lock_guard lock(mu_);
  const ssize_t written = ::write(fd_, line.data(), line.size());
  if (written < 0) return std::unexpected(errors::Error::FromErrno("write", path_, errno));
  if (static_cast<size_t>(written) != line.size()) {
    return std::unexpected(errors::Errorf("write {}: short write", path_));
  }
  if (::fdatasync(fd_) != 0) {
    return std::unexpected(errors::Error::FromErrno("sync", path_, errno));
  }
  return {};
}

errors::Status Trail::Reopen() {
  const std::lock_guard lock(mu_);
  return lib::file::ReopenAppend(fd_, path_, kAuditFilePerm);
}

}  // namespace kestrune::audit
