// The audit trail: one JSON line per delivery, appended to a file and made
// durable before the delivery is answered. A record names the files a
// delivery touched by the SHA-256 of their contents and never carries key or
// certificate bytes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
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
};

// `record` as one JSON object and a line feed:
//   {"ts":..., "task_id":..., "peer":..., "client_subject":..., "client_sha256":...,
//    "new_pki_tree":..., "result":..., "error":..., "files":[{"path":..., "old_sha256":...,
//    "new_sha256":..., "changed":...}], "restarts":[{"unit":..., "outcome":..., "error":...}]}
// Members of absent values are left out; "changed" is whether the two hashes
// differ (a file created or removed counts as changed).
std::string EncodeRecord(const Record& record);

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
  // appending. Fails with "open <path>: <reason>".
  static errors::Result<std::unique_ptr<Trail>> Open(std::string path);

  ~Trail();
  Trail(const Trail&) = delete;
  Trail& operator=(const Trail&) = delete;

  // Appends EncodeRecord(record) in one write and flushes it to stable
  // storage (fdatasync) before returning. Fails with "write <path>: <reason>"
  // or "sync <path>: <reason>".
  errors::Status Append(const Record& record);

  // Opens the file at the path anew and appends there from now on (after a
  // rotation renamed it); a record is never split between the two files. On
  // failure the old file stays in use; fails as lib::file::ReopenAppend.
  errors::Status Reopen();

 private:
  Trail(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}

  const std::string path_;
  const int fd_;
  std::mutex mu_;
};

}  // namespace kestrune::audit
