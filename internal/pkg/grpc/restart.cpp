#include <fmt/format.h>

#include <string>

#include "internal/pkg/grpc/server.h"
#include "lib/pkg/systemd/systemd.h"

namespace kestrune::grpc {

void restartGRPCServers(const log::Logger& log) {
  for (const std::string_view unit : masterGRPCServers) {
    if (auto restarted = lib::systemd::RestartService(std::string(unit)); !restarted) {
      log.Error(fmt::format("failed to restart {}", unit), log::NamedError(restarted.error()));
      continue;
    }
    log.Info(fmt::format("restarted {}", unit));
  }
}

}  // namespace kestrune::grpc
