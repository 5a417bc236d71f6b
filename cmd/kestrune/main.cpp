// The kestrune daemon.
#include <fmt/format.h>
#include <sys/prctl.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cmd/kestrune/app/app.h"

int main(int argc, char** argv) {
  // The process holds every private key of the cluster while it writes a
  // tree: no core dump, and no other process of the same user reading its
  // memory through /proc or ptrace.
  if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    fmt::print(stderr, "failed to make the process non-dumpable: {}\n", std::strerror(errno));
    return 1;
  }
  if (auto executed = kestrune::cmd::Execute(argc, argv); !executed) {
    fmt::print(stderr, "{}\n", executed.error().message());
    return 1;
  }
  // After a forced stop, handlers cut off from their clients (one waiting for
  // a hung systemctl, say) may still be running: end without destroying
  // static objects under their feet. Log lines are already written (the
  // logger writes straight to its files); the standard streams are flushed.
  std::fflush(nullptr);
  std::quick_exit(0);
}
