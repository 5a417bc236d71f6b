// The file-system work of the generation store (generations.cpp) on the
// directories it keeps: copying a file that cannot be linked, the manifest's
// temporary file and its rename into place, a directory's names, removing a
// generation directory, and directories opened once for the *at calls.
#pragma once

#include <fcntl.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/pkg/errors/errors.h"
#include "lib/pkg/file/filesystem.h"

namespace kestrune::file {

// Copies the regular file at `from` to the new file `to`, mode and
// modification time included, and flushes it, writing through `fs`. Fails
// with ReadRegularFile's or WriteFile's errors.
errors::Status CopyFile(const std::string& from, const std::string& to, lib::file::FileSystem& fs);

// Writes `text` to the temporary manifest in the generation directory `dir`
// and starts its write-back, through `fs`. Returns its descriptor; fails
// with "<op> <path>: <reason>".
errors::Result<int> StartManifest(const std::string& dir, std::string_view text,
                                  lib::file::FileSystem& fs);

// Waits for the data of the manifest open at `fd` in the generation
// directory `dir` to be on the device (on stable storage when `flush`),
// closes it and renames it into place, through `fs`. Fails with "<op>
// <path>: <reason>".
errors::Status FinishManifest(const std::string& dir, int fd, bool flush,
                              lib::file::FileSystem& fs);

// The names in the directory `dir`; none when it cannot be read.
std::vector<std::string> DirectoryEntries(const std::string& dir);

// Removes the generation directory `dir`, its manifest first. Returns
// whether the directory is gone.
bool RemoveGenerationDir(const std::string& dir);

// Directories opened for lookups only (O_PATH), each once, closed together.
class Directories {
 public:
  Directories() = default;
  Directories(const Directories&) = delete;
  Directories& operator=(const Directories&) = delete;
  ~Directories();

  // The descriptor of the directory `path`, a final link followed as a path
  // lookup follows it; -1 when it cannot be opened.
  int Of(const std::string& path);

  // `path` as a directory descriptor and a name in it, which the *at calls
  // resolve as the whole path would be; the whole path and AT_FDCWD when its
  // directory cannot be opened, so that the call fails as it would on the
  // path.
  std::pair<int, std::string> Split(const std::string& path);

 private:
  std::vector<std::pair<std::string, int>> open_;
};

}  // namespace kestrune::file
