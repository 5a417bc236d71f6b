// The running life of kestrune: serve until serving fails or a termination
// signal arrives.
#pragma once

#include <chrono>
#include <string>

#include "internal/app/kestrune/signals.h"
#include "lib/pkg/errors/errors.h"
#include "log/pkg/log/log.h"

namespace kestrune::app {

// How long running calls may take to finish after a termination signal before
// the server is stopped by force.
inline constexpr std::chrono::seconds kGracefulStopTimeout{10};

// Raises the open-files limit (RaiseOpenFilesLimit; a failure is logged at
// warn level and start-up goes on) and keeps the heap in few arenas
// (LimitHeapArenas). Opens the audit file (audit.file) and serves the metrics
// (metrics.address) when configured, builds the RPC server on the node's mTLS
// files (clear text while the server certificate is missing), registers the
// health and Kestrune services, serves on the configured address (telling
// systemd READY=1 once gRPC's server has started and takes connections) and
// blocks
// until `interrupt` receives SIGINT or SIGTERM (subscribed here and cancelled
// on every way out), giving freed heap memory back to the system every
// kMemoryReturnInterval meanwhile. Only the clients the configuration's
// allow-list lets in may deliver. Meanwhile each SIGHUP reopens the log file
// and the audit file and, when `cfgFile` is not empty, re-reads the
// allow-list from it (a list that cannot be read or built is logged and the
// one in use kept) and does nothing else. Then stops gracefully, by force
// after kGracefulStopTimeout, and returns nothing. Fails with errGlobalConfig
// when no configuration is loaded, "invalid allow-list: %w" when its rules
// are not valid, "error opening audit file: %w", "error
// starting metrics server: failed to listen on <address>: %w", and "error
// starting GRPC server: %w" when the server cannot be built (NewMTLSServer
// refuses material that gRPC's TLS context would refuse), cannot listen
// ("failed to listen: %w"), cannot start ("grpc: the server takes no
// connections") or fails while serving.
errors::Status StartServer(const log::Logger& log, SignalQueue& interrupt,
                           const std::string& cfgFile = {});

}  // namespace kestrune::app
