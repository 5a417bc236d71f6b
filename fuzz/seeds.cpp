/*
 * Takes a seed writer's output directory from its command line and writes seed bytes to files.
 */
#include "fuzz/seeds.h"

#include <cstdio>
#include <fstream>

namespace kestrune::fuzz {

std::optional<std::string> CorpusDir(int argc, char** argv) {
  // argc counts the program name too, so one argument makes 2.
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus directory>\n", argv[0]);
    return std::nullopt;
  }
  return argv[1];
}

void WriteSeed(const std::string& path, std::string_view bytes) {
  // Opening truncates an existing file, so a rerun replaces the old seed.
  std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace kestrune::fuzz
