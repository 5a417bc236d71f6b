// What the grpc package keeps to itself: the translation of a delivered task
// into the tree writer's record, the restart of the sibling units and how
// its handlers tell a client's cancellation. Its
// sources, its tests and the end-to-end benchmark include this header; other
// packages use server.h.
#pragma once

#include <grpcpp/server_context.h>

#include <vector>

#include "internal/pkg/audit/audit.h"
#include "internal/pkg/file/pkitree.h"
#include "log/pkg/log/log.h"
#include "pkg/kestrune/kestrune.pb.h"

namespace kestrune::grpc {

// The tree writer's record of `task`, field by field and unchanged. The record
// refers to the task's contents and is valid only while `task` is.
file::WritePKITreeOpts getWritePKITreeOpts(const ::kestrune::MasterPKITask& task);

// Restarts every unit of masterGRPCServers in order, logging "restarted <unit>"
// at info or "failed to restart <unit>" at error with the cause; a failure
// stops nothing. Returns each unit's outcome, in order.
std::vector<audit::Restart> restartGRPCServers(const log::Logger& log);

// True when the client has cancelled the call. The framework also reports a
// call whose deadline has passed as cancelled; that is not the client's
// cancellation and does not count.
bool clientCancelled(const ::grpc::ServerContextBase& context);

}  // namespace kestrune::grpc
