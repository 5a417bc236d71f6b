// Control of systemd units through systemctl.
#pragma once

#include <string>

#include "lib/pkg/errors/errors.h"

namespace kestrune::lib::systemd {

// Restarts the unit `name` by running "systemctl restart <name>" and waiting
// for it to exit. systemctl is looked up on PATH at every call; `name` is
// passed as one argument, with no shell. The child's standard streams are the
// null device. Logs nothing.
//
// Returns "failed to restart <name>: <cause>" when systemctl exits non-zero
// ("exit status 5"), dies by a signal ("signal: killed"), is not on PATH
// ("exec: \"systemctl\": executable file not found in $PATH") or cannot be
// started.
errors::Status RestartService(const std::string& name);

}  // namespace kestrune::lib::systemd
