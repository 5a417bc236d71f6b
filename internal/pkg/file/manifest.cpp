/*
 * Turns a generation into its JSON manifest and back, and maps tree paths to the flat names files
 * are kept under. Encoding writes what it is given; decoding does the checking and returns "bad
 * manifest" errors, also for the exceptions of the JSON library. The two share no definition of
 * the keys, so a key renamed in one must be renamed in the other.
 */
#include "internal/pkg/file/manifest.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>
#include <utility>

#include "internal/pkg/file/layout.h"
#include "lib/pkg/file/file.h"
#include "lib/pkg/text/text.h"

namespace kestrune::file {

using errors::Error;

// The words are part of the stored format: DecodeManifest compares against the same literals, so
// changing one here makes new manifests unreadable.
std::string_view FileChangeName(FileChange change) {
  switch (change) {
    case FileChange::kReplaced:
      return "replaced";
    case FileChange::kCreated:
      return "created";
    case FileChange::kRemoved:
      return "removed";
  }
  return "replaced";
}

std::string KeptName(std::string_view path) {
  std::string name(path);
  // Paths that differ only in "/" against "_" would get one name, so a new tree file must not
  // bring in such a pair.
  std::ranges::replace(name, '/', '_');
  return name;
}

std::string EncodeManifest(const Generation& generation) {
  // The ordered type keeps keys in the order they are added, and the explicit array makes a
  // generation without files give [] and not null.
  nlohmann::ordered_json files = nlohmann::ordered_json::array();
  for (const GenerationFile& file : generation.Files) {
    nlohmann::ordered_json entry = {{"path", file.Path}, {"change", FileChangeName(file.Change)}};
    // Nothing is kept of a created file, so these keys are left out and decoding does not ask for
    // them.
    if (file.Change != FileChange::kCreated) {
      entry["mode"] = fmt::format("{:04o}", file.Mode);
      entry["size"] = file.Size;
      entry["mtime_ns"] = file.ModifiedNs;
    }
    files.push_back(std::move(entry));
  }
  const nlohmann::ordered_json manifest = {
      {"generation", generation.Number},
      {"time", lib::text::UTCTime(generation.Time)},
      {"kind", generation.Origin.Kind},
      {"task_id", generation.Origin.TaskID},
      {"client", generation.Origin.Client},
      {"result", generation.Origin.Result},
      {"files", std::move(files)},
  };
  // Replacement of invalid UTF-8 keeps a hostile task id from failing the dump.
  return manifest.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

errors::Result<Generation> DecodeManifest(std::string_view text) {
  try {
    const nlohmann::json manifest = nlohmann::json::parse(text);
    Generation generation;
    generation.Number = manifest.at("generation").get<int64_t>();
    const auto time = lib::text::ParseUTCTime(manifest.at("time").get<std::string>());
    if (!time) return std::unexpected(Error("bad manifest: bad time"));
    generation.Time = *time;
    generation.Origin = {.Kind = manifest.at("kind").get<std::string>(),
                         .TaskID = manifest.at("task_id").get<std::string>(),
                         .Client = manifest.at("client").get<std::string>(),
                         .Result = manifest.at("result").get<std::string>()};
    for (const nlohmann::json& entry : manifest.at("files")) {
      GenerationFile file{.Path = entry.at("path").get<std::string>()};
      const std::string change = entry.at("change").get<std::string>();
      if (change == "created") {
        file.Change = FileChange::kCreated;
      } else {
        // An unknown word counts as replaced only until the next check refuses it.
        file.Change = change == "removed" ? FileChange::kRemoved : FileChange::kReplaced;
        if (change != "removed" && change != "replaced") {
          return std::unexpected(errors::Errorf("bad manifest: unknown change {}", change));
        }
        const std::string mode = entry.at("mode").get<std::string>();
        unsigned value = 0;
        auto [end, ec] = std::from_chars(mode.data(), mode.data() + mode.size(), value, 8);
        // The whole string must be octal: "0644" gives 420 in decimal, while "0689" stops at the 8
        // and is refused, as is an empty string.
        if (ec != std::errc() || end != mode.data() + mode.size() || value > 07777) {
          return std::unexpected(errors::Errorf("bad manifest: bad mode {}", mode));
        }
        file.Mode = value;
        file.Size = entry.at("size").get<int64_t>();
        file.ModifiedNs = entry.at("mtime_ns").get<int64_t>();
      }
      // A kept name must stay inside the generation, a tree path inside the tree.
      if (file.Path.empty() || file.Path != lib::file::CleanPath(file.Path) ||
          file.Path.starts_with("/") || file.Path.starts_with("..") ||
          FindLayoutFile(file.Path) == nullptr) {
        // "etcd/../admin.crt" ends here although it cleans to a tree file, because only the clean
        // spelling is accepted.
        return std::unexpected(errors::Errorf("bad manifest: path {} is not in the tree",
                                              errors::Quote(file.Path)));
      }
      generation.Files.push_back(std::move(file));
    }
    return generation;
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(errors::Errorf("bad manifest: {}", e.what()));
  }
}

}  // namespace kestrune::file
