// The kestrune daemon.
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

#include "cmd/kestrune/app/app.h"

int main(int argc, char** argv) {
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
