/*
 * Restarts the units of masterGRPCServers one after another and returns an outcome for each in
 * that order; a failure is logged and recorded, and the remaining units are still restarted.
 */
#include <fmt/format.h>

#include <string>

#include "internal/pkg/grpc/server.h"
#include "internal/pkg/grpc/server_internal.h"
#include "lib/pkg/systemd/systemd.h"

namespace kestrune::grpc {

std::vector<audit::Restart> restartGRPCServers(const log::Logger& log) {
  std::vector<audit::Restart> outcomes;
  for (const std::string_view unit : masterGRPCServers) {
    // Valid only within this pass, as the next emplace_back may move the elements.
    audit::Restart& outcome = outcomes.emplace_back(audit::Restart{std::string(unit), {}});
    if (auto restarted = lib::systemd::RestartService(outcome.Unit); !restarted) {
      log.Error(fmt::format("failed to restart {}", unit), log::NamedError(restarted.error()));
      outcome.Error = restarted.error().message();
      continue;
    }
    log.Info(fmt::format("restarted {}", unit));
  }
  return outcomes;
}

}  // namespace kestrune::grpc
