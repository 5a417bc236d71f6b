// Support for the programs that write the fuzz targets' seed corpora.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrune::fuzz {

// The corpus directory that the seed writer's only argument names; nullopt,
// after printing the usage, for any other command line.
std::optional<std::string> CorpusDir(int argc, char** argv);

// Writes `bytes` to the file at `path` as they are.
void WriteSeed(const std::string& path, std::string_view bytes);

}  // namespace kestrune::fuzz
