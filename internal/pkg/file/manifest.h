// A generation's manifest: what the write that made it did to each file of
// the tree, and who made it, as kept beside its files in manifest.json.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/pkg/errors/errors.h"

namespace kestrune::file {

// What the write that made a generation did to one file.
enum class FileChange {
  kReplaced,  // "replaced": the old file is kept
  kCreated,   // "created": there was none; nothing is kept
  kRemoved,   // "removed": a rollback removed it; the removed file is kept
};

// The manifest's name of `change`.
std::string_view FileChangeName(FileChange change);

// One file of a generation.
struct GenerationFile {
  std::string Path{};  // in the tree, relative to its directory: "etcd/ca.crt"
  FileChange Change = FileChange::kReplaced;
  // The file kept, as it was linked: mode, size and modification time
  // (nanoseconds since the epoch); 0 when created. Any change to the kept
  // file since shows in them, and checking them reads no file.
  mode_t Mode = 0;
  int64_t Size = 0;
  int64_t ModifiedNs = 0;
};

// Who made a generation and what came of it.
struct GenerationOrigin {
  std::string Kind = "delivery";  // "delivery" or "rollback"
  std::string TaskID{};
  std::string Client{};  // the caller: certificate subject or address; for a rollback, the user
  std::string Result{};  // as the deliveries metric names it: "written", "refused", "write_failed"
};

// One generation, as its manifest describes it.
struct Generation {
  int64_t Number = 0;
  std::chrono::system_clock::time_point Time{};
  GenerationOrigin Origin{};
  std::vector<GenerationFile> Files{};  // in write order
  // Why the generation cannot be used, when its manifest cannot be read:
  // then only Number is known. Empty for a generation whose manifest reads.
  std::string Damaged{};
};

// The manifest of `generation` as the JSON document kept in its directory.
std::string EncodeManifest(const Generation& generation);

// The generation whose manifest is `text`. Fails with "bad manifest:
// <reason>".
errors::Result<Generation> DecodeManifest(std::string_view text);

// The name under which the file at tree path `path` ("etcd/ca.crt") is kept
// in a generation's directory: the path with each "/" turned into "_".
std::string KeptName(std::string_view path);

}  // namespace kestrune::file
