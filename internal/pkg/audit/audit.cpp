#include "internal/pkg/audit/audit.h"

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "internal/pkg/audit/audit_internal.h"
#include "lib/pkg/file/file.h"
#include "lib/pkg/grpcutil/peer.h"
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

void appendTime(std::string& out, std::string_view key,
                std::chrono::system_clock::time_point value) {
  out.append(",");
  log::AppendJSONString(out, key);
  out.append(":");
  log::AppendJSONTime(out, value);
}

void appendNumber(std::string& out, std::string_view key, long value) {
  out.append(",");
  log::AppendJSONString(out, key);
  fmt::format_to(std::back_inserter(out), ":{}", value);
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
  if (record.Generation) appendNumber(out, "generation", *record.Generation);
  appendText(out, "no_generation", record.NoGeneration);
  out.append("}\n");
  return out;
}

std::string EncodeSummary(const Summary& summary) {
  std::string out = "{\"ts\":";
  log::AppendJSONTime(out, summary.First);
  appendText(out, "peer", std::string_view(summary.Peer));
  if (summary.Client) {
    appendText(out, "client_subject", std::string_view(summary.Client->Subject));
    appendText(out, "client_sha256", std::string_view(summary.Client->SHA256));
  }
  appendText(out, "result", std::string_view("summary"));
  appendNumber(out, "count", summary.Count);
  out.append(",\"results\":{");
  bool first = true;
  for (const auto& [result, count] : summary.Results) {
    if (count == 0) continue;
    if (!first) out.append(",");
    first = false;
    log::AppendJSONString(out, result);
    fmt::format_to(std::back_inserter(out), ":{}", count);
  }
  out.append("}");
  appendTime(out, "last_ts", summary.Last);
  out.append("}\n");
  return out;
}

std::string PeerAddress(std::string_view peer) {
  const std::string address = lib::grpcutil::PeerAddress(peer);
  if (address.empty()) return std::string(peer);
  return peer.starts_with("ipv6:") ? fmt::format("ipv6:[{}]", address) : "ipv4:" + address;
}

namespace {

// Where a record counts: its client certificate, else its address.
std::string peerKey(const Record& record) {
  if (record.Client) return "certificate " + record.Client->SHA256;
  return "address " + PeerAddress(record.Peer);
}

// The key of the peers beyond kMaxPeersPerSecond, which no peerKey equals.
constexpr std::string_view kOtherPeers = "*";

}  // namespace

bool Thinning::Admit(const Record& record, int64_t second) {
  if (second != second_) {
    endSecond();
    second_ = second;
  }
  std::string key = peerKey(record);
  auto peer = peers_.find(key);
  if (peer == peers_.end() && peers_.size() >= kMaxPeersPerSecond) {
    key = kOtherPeers;
    peer = peers_.find(key);
  }
  if (peer == peers_.end()) {
    // The peers beyond the table get no whole record.
    const int whole = key == kOtherPeers ? kWholeRecordsPerPeerSecond : 0;
    peer = peers_.emplace(std::move(key), Peer{.whole = whole}).first;
  }
  if (peer->second.whole < kWholeRecordsPerPeerSecond) {
    ++peer->second.whole;
    return true;
  }
  Summary& summary = peer->second.summary;
  if (summary.Count == 0) {
    summary.First = summary.Last = record.Time;
    if (peer->first == kOtherPeers) {
      summary.Peer = kOtherPeers;
    } else {
      summary.Peer = PeerAddress(record.Peer);
      summary.Client = record.Client;
    }
  }
  summary.First = std::min(summary.First, record.Time);
  summary.Last = std::max(summary.Last, record.Time);
  ++summary.Count;
  ++summary.Results[record.Result];
  counting_ = true;
  return false;
}

std::vector<Summary> Thinning::TakeBefore(int64_t second) {
  if (second_ < second) {
    endSecond();
    second_ = second;
  }
  return std::exchange(ended_, {});
}

void Thinning::endSecond() {
  for (auto& [key, peer] : peers_) {
    if (peer.summary.Count > 0) ended_.push_back(std::move(peer.summary));
  }
  peers_.clear();
  counting_ = false;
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
  std::string fingerprint = pki::CertificateSHA256Hex(cert->get());
  if (fingerprint.empty()) return std::nullopt;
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
  auto fd = lib::file::OpenAppend(path, kAuditFilePerm, lib::file::FinalLink::kRefuse);
  if (!fd) return std::unexpected(fd.error());
  return std::unique_ptr<Trail>(new Trail(std::move(path), *fd));
}

Trail::~Trail() { ::close(fd_); }

errors::Status Trail::Append(const Record& record) { return appendDurably(EncodeRecord(record)); }

errors::Status Trail::Append(const std::vector<Summary>& summaries) {
  std::string lines;
  for (const Summary& summary : summaries) lines += EncodeSummary(summary);
  return appendDurably(lines);
}

errors::Status Trail::appendDurably(std::string_view lines) {
  const std::lock_guard lock(mu_);
  struct stat before {};
  const bool regular = ::fstat(fd_, &before) == 0 && S_ISREG(before.st_mode);
  errors::Status appended = lib::file::WriteAll(fd_, lines, path_);
  if (appended && ::fdatasync(fd_) != 0) {
    appended = std::unexpected(errors::Error::FromErrno("sync", path_, errno));
  }
  if (appended || !regular) return appended;
  // What was written of the lines goes, so that the next line starts on a
  // line of its own and the file stays whole lines.
  if (::ftruncate(fd_, before.st_size) != 0) {
    const errors::Error cut = errors::Error::FromErrno("truncate", path_, errno);
    return std::unexpected(errors::Error(appended.error().message() + "; " + cut.message()));
  }
  (void)::fdatasync(fd_);
  return appended;
}

errors::Status Trail::Reopen() {
  const std::lock_guard lock(mu_);
  return lib::file::ReopenAppend(fd_, path_, kAuditFilePerm, lib::file::FinalLink::kRefuse);
}

namespace {

int64_t currentSecond() {
  return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())
      .time_since_epoch()
      .count();
}

}  // namespace

Recorder::Recorder(Trail& trail, FailureHandler on_failure)
    : trail_(trail),
      on_failure_(std::move(on_failure)),
      thinning_(std::make_unique<Thinning>()),
      writer_([this] { writeEndedSeconds(); }) {}

Recorder::~Recorder() {
  {
    const std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  writer_.join();
  write(thinning_->TakeBefore(std::numeric_limits<int64_t>::max()));
}

errors::Status Recorder::Append(const Record& record) { return trail_.Append(record); }

errors::Status Recorder::AppendThinned(const Record& record) {
  bool whole = false;
  {
    const std::lock_guard lock(mu_);
    const bool pending = thinning_->Pending();
    whole = thinning_->Admit(record, currentSecond());
    if (!pending && thinning_->Pending()) wake_.notify_one();
  }
  if (!whole) return {};
  return trail_.Append(record);
}

void Recorder::writeEndedSeconds() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (!thinning_->Pending()) {
      wake_.wait(lock);
      continue;
    }
    const auto now = std::chrono::system_clock::now();
    wake_.wait_for(lock,
                   std::chrono::floor<std::chrono::seconds>(now) + std::chrono::seconds(1) - now);
    std::vector<Summary> ended = thinning_->TakeBefore(currentSecond());
    if (ended.empty()) continue;
    lock.unlock();
    write(ended);
    lock.lock();
  }
}

void Recorder::write(const std::vector<Summary>& summaries) const {
  if (summaries.empty()) return;
  if (auto appended = trail_.Append(summaries); !appended) on_failure_(appended.error());
}

}  // namespace kestrune::audit
