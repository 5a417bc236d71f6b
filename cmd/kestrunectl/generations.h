// The commands of kestrunectl on the generations the daemon keeps:
// `generations` lists them, `diff` compares one with the installed tree,
// `rollback` puts one back.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

namespace kestrune::ctl {

// Exit statuses of `rollback` and `diff` beyond kExitOK and kExitUsage.
enum GenerationExit : int {
  kGenerationMissing = 3,  // no such generation, or it is damaged
  kGenerationRefused = 4,  // its files fail the checks of a delivery
  kRollbackFailed = 5,     // writing the tree failed; the files before the failure are back
};

// `kestrunectl generations`: every generation kept, newest first, as a
// table or (`output` "json") a JSON array. Returns kExitOK, or kExitUsage
// when the directory cannot be read.
int RunGenerations(std::string_view output, std::ostream& out, std::ostream& err);

// `kestrunectl diff N`: the files of generation `number` that differ from
// the installed tree, with the certificate fields that changed. Returns
// kExitOK, or kGenerationMissing.
int RunDiff(int64_t number, std::ostream& out, std::ostream& err);

struct RollbackCommand {
  std::optional<int64_t> Number;  // the newest when not given
  bool Force = false;
  bool DryRun = false;
  std::string ConfigFile = "/etc/kestrune/kestrune.yaml";
};

// `kestrunectl rollback [N]`: puts generation N back under the tree lock,
// records it (a generation of its own, the audit trail when configured),
// restarts the units when a mutual-TLS file changed. Returns a
// GenerationExit, kExitOK or kExitUsage (configuration unreadable).
int RunRollback(const RollbackCommand& command, std::ostream& out, std::ostream& err);

}  // namespace kestrune::ctl
