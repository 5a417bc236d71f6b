// The audit trail: one JSON line per delivery, appended to a file and made
// durable before the delivery is answered. A record names the files a
// delivery touched by the SHA-256 of their contents and never carries key or
// certificate bytes. Requests that changed nothing are recorded sparingly:
// beyond a few per peer and second they are counted in one summary line.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/pkg/errors/errors.h"

namespace kestrune::audit {

// One file a delivery was due to write.
struct FileChange {
  std::string Path;
  std::optional<std::string> OldSHA256;  // before the delivery; none when there was no file
  std::optional<std::string> NewSHA256;  // after it; none when there is no file
};

// One unit restart after a delivery.
struct Restart {
  std::string Unit;
  std::optional<std::string> Error;  // none when the restart succeeded
};

// The client's certificate of a mutual-TLS call.
struct ClientCertificate {
  std::string Subject;  // RFC 2253, "CN=dovrane,O=zv"
  std::string SHA256;   // of its DER encoding, lower-case hex
};

// One delivery.
struct Record {
  std::chrono::system_clock::time_point Time{};
  std::string TaskID{};  // as logged (bounded)
  std::string Peer{};    // the client's address as the RPC framework names it
  std::optional<ClientCertificate> Client{};
  bool NewPKITree = false;
  std::string Result{};                // the "result" label of kestrune_deliveries_total
  std::optional<std::string> Error{};  // the error the call answered with
  std::vector<FileChange> Files{};     // in write order
  std::vector<Restart> Restarts{};     // in restart order
  // With generations kept: the generation the write made, or why it made
  // none ("nothing changed", or the error that kept it from being made).
  std::optional<int64_t> Generation{};
  std::optional<std::string> NoGeneration{};
};

// Requests of one peer that changed nothing, beyond the first few of one
// second, counted together.
struct Summary {
  std::chrono::system_clock::time_point First{};  // when the first one counted arrived
  std::chrono::system_clock::time_point Last{};   // when the last one did
  std::string Peer{};  // the first one's address without its port; "*" for many peers
  std::optional<ClientCertificate> Client{};
  long Count = 0;
  std::map<std::string, long> Results{};  // by Record::Result
};

// `record` as one JSON object and a line feed:
//   {"ts":..., "task_id":..., "peer":..., "client_subject":..., "client_sha256":...,
//    "new_pki_tree":..., "result":..., "error":..., "files":[{"path":..., "old_sha256":...,
//    "new_sha256":..., "changed":...}], "restarts":[{"unit":..., "outcome":..., "error":...}],
//    "generation":..., "no_generation":...}
// Members of absent values are left out; "changed" is whether the two hashes
// differ (a file created or removed counts as changed).
std::string EncodeRecord(const Record& record);

// `summary` as one JSON object and a line feed:
//   {"ts":..., "peer":..., "client_subject":..., "client_sha256":..., "result":"summary",
//    "count":..., "results":{"refused":..., ...}, "last_ts":...}
// "ts" is its First time, "last_ts" its Last; "results" holds the non-zero
// counts; the client's members only with a client.
std::string EncodeSummary(const Summary& summary);

// The SHA-256 of the file at `path`, lower-case hex; none when it cannot be
// read (missing, a directory). The bytes read are wiped afterwards.
std::optional<std::string> FileSHA256(const std::string& path);

// The subject and fingerprint of the PEM certificate `pem`; none when it does
// not hold one.
std::optional<ClientCertificate> DescribeCertificate(std::string_view pem);

// The audit file, open for appending. Safe to use from any thread.
class Trail {
 public:
  // Opens (creating with mode 0640 less the umask) the file at `path` for
  // appending; a symbolic link at `path` is refused, so that the trail is
  // never written through a link to another file. Fails with
  // "open <path>: <reason>", "open <path>: is a symbolic link".
  static errors::Result<std::unique_ptr<Trail>> Open(std::string path);

  ~Trail();
  Trail(const Trail&) = delete;
  Trail& operator=(const Trail&) = delete;

  // Appends EncodeRecord(record) and flushes it to stable storage
  // (fdatasync) before returning; a short write is continued. A record that
  // cannot be written or flushed whole (a full disk) is cut off again, so
  // that the file holds whole lines only. Fails with "write <path>:
  // <reason>" or "sync <path>: <reason>", followed by "; truncate <path>:
  // <reason>" when the cut failed too.
  errors::Status Append(const Record& record);

  // Appends EncodeSummary of each of `summaries` and flushes them as Append
  // does, all of them or none. Fails as Append.
  errors::Status Append(const std::vector<Summary>& summaries);

  // Opens the file at the path anew and appends there from now on (after a
  // rotation renamed it), refusing a symbolic link as Open does; a record is
  // never split between the two files. On failure the old file stays in use;
  // fails as lib::file::ReopenAppend.
  errors::Status Reopen();

 private:
  Trail(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}

  // Writes `lines` and flushes them to stable storage, or cuts the file back
  // to its length before.
  errors::Status appendDurably(std::string_view lines);

  const std::string path_;
  const int fd_;
  std::mutex mu_;
};

class Thinning;

// Records of requests that changed nothing written whole per peer and
// second; the others of that second are counted in the peer's summary.
inline constexpr int kWholeRecordsPerPeerSecond = 3;
// Peers told apart within one second; the requests of further peers are
// counted in one summary for all of them (peer "*").
inline constexpr size_t kMaxPeersPerSecond = 1024;

// Where the server records its calls: whole records at once, and records of
// requests that changed nothing (refused before any file changed, cancelled,
// malformed) thinned per peer, a peer being the client certificate under
// mutual TLS and the address without its port otherwise. A thread of its own
// writes each second's summaries once the second is over. Safe to use from
// any thread.
class Recorder {
 public:
  // Called with the error of summaries that could not be written, on the
  // recorder's thread.
  using FailureHandler = std::function<void(const errors::Error&)>;

  // Records into `trail`, which must outlive the recorder.
  Recorder(Trail& trail, FailureHandler on_failure);
  // Writes the summaries still pending, then stops its thread.
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Appends `record` as Trail::Append does; fails as it does.
  errors::Status Append(const Record& record);

  // For a request that changed nothing: appends `record` as Append() does
  // while its peer has had fewer than kWholeRecordsPerPeerSecond such records
  // in the current second, and otherwise counts it in the peer's summary of
  // the second, appended once the second is over. Fails as Trail::Append
  // when it appends.
  errors::Status AppendThinned(const Record& record);

 private:
  // Writes the summaries of each second that has ended, until stopped.
  void writeEndedSeconds();
  // Appends `summaries`, handing a failure to on_failure_.
  void write(const std::vector<Summary>& summaries) const;

  Trail& trail_;
  const FailureHandler on_failure_;
  std::mutex mu_;
  const std::unique_ptr<Thinning> thinning_;  // guarded by mu_
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread writer_;
};

}  // namespace kestrune::audit
