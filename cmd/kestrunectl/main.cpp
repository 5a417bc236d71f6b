// kestrunectl: probes a kestrune daemon's health, pushes a PKI tree by hand,
// and describes and checks the installed tree.
#include <unistd.h>

#include <cstdlib>
#include <iostream>

#include "cmd/kestrunectl/ctl.h"

int main(int argc, char** argv) {
  // Colour only for a person at a terminal who has not asked for none.
  const bool colour = ::isatty(STDOUT_FILENO) == 1 && std::getenv("NO_COLOR") == nullptr;
  return kestrune::ctl::Run(argc, argv, std::cout, std::cerr, colour);
}
