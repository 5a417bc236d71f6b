// The kestrune daemon.
#include <cstdio>

#include <fmt/format.h>

#include "cmd/kestrune/app/app.h"

int main(int argc, char** argv) {
  if (auto executed = kestrune::cmd::Execute(argc, argv); !executed) {
    fmt::print(stderr, "{}\n", executed.error().message());
    return 1;
  }
  return 0;
}
