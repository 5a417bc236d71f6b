// kestrunectl: probes a kestrune daemon's health and pushes a PKI tree by hand.
#include <iostream>

#include "cmd/kestrunectl/ctl.h"

int main(int argc, char** argv) { return kestrune::ctl::Run(argc, argv, std::cout, std::cerr); }
