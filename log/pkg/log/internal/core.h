// The logger's core: outputs, sampler and the writing of entries. Internal
// to the logging library; its tests and benchmarks build cores directly.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/pkg/errors/errors.h"
#include "log/pkg/log/log.h"
#include "log/pkg/log/internal/value.h"

namespace kestrune::log::internal {

// The output paths and the error-output paths for the log settings.
struct OutputPaths {
  std::vector<std::string> outputs;
  std::vector<std::string> error_outputs;
};

// The outputs for the settings: "stdout" when `use_stdout`, then `file`; the
// error outputs: "stderr", then `file`. Fails with "directory %s doesn't
// exist: %w" when neither `file` nor its directory can be queried.
errors::Result<OutputPaths> outputConfig(const std::string& file, bool use_stdout);

// An open output.
struct Output {
  int fd;
  std::string name;  // as shown in write errors
  bool owned;        // opened here, closed on a failed build
};

// Opens `paths` in order: "stdout" and "stderr" are the standard streams,
// every other path a file opened for appending and created 0666 less the
// umask. When any path fails, closes the files it opened and fails with
// "open sink %q: %w" for each failed path, joined with "; ".
errors::Result<std::vector<Output>> OpenOutputs(const std::vector<std::string>& paths);

// Closes the files among `outputs`; the standard streams stay open.
void CloseOutputs(const std::vector<Output>& outputs);

// Several outputs written as one, under one lock.
class Writer {
 public:
  explicit Writer(std::vector<Output> outputs) : outputs_(std::move(outputs)) {}
  // Closes the files it opened once no logger can write through it any more.
  ~Writer() { CloseOutputs(outputs_); }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Writes `bytes` to every output in order, one write each. Fails with the
  // errors of the outputs that failed, joined with "; ".
  errors::Status Write(std::string_view bytes) const;

  // Flushes every output to stable storage, ignoring failures.
  void Sync() const;

  // Opens the file of every output opened here anew under its path and puts
  // it in place of the old one, between two writes: after a rotation renamed
  // the file, the next write goes to a new file of that name. The standard
  // streams are left alone. An output that cannot be reopened keeps its old
  // file; fails with "reopen sink %q: %w" for each, joined with "; ".
  errors::Status Reopen() const;

 private:
  std::vector<Output> outputs_;
  mutable std::mutex mutex_;
};

// Thins out runs of entries: per level and message, the first 100 entries of
// a one-second window, then every 100th.
class Sampler {
 public:
  // Counts an entry at `unix_nanos`; true when it is to be written.
  bool Check(Level level, std::string_view message, int64_t unix_nanos);

 private:
  static constexpr uint64_t kFirst = 100;
  static constexpr uint64_t kThereafter = 100;
  static constexpr int64_t kTick = 1'000'000'000;
  static constexpr size_t kLevels = 5;
  static constexpr size_t kCountersPerLevel = 4096;

  struct Counter {
    std::atomic<int64_t> window_end{0};
    std::atomic<uint64_t> count{0};
  };

  std::array<std::array<Counter, kCountersPerLevel>, kLevels> counters_;
};

// The clock of entry times: nanoseconds since the Unix epoch.
using Clock = int64_t (*)();
int64_t SystemClock();

// What every logger derived from one InitLogger shares: the level holder, the
// sampler, the outputs and the error outputs.
class Core {
 public:
  Core(Level min_level, std::vector<Output> outputs, std::vector<Output> error_outputs,
       Clock clock = &SystemClock);

  const std::atomic<Level>& min_level() const { return min_level_; }

  // Samples, encodes and writes one entry that passed the level filter.
  void Log(Level level, const Message& msg, std::string_view context, std::span<const Value> args);

  // Reopens the files among the outputs and the error outputs (Writer::Reopen).
  errors::Status Reopen();

  // Samples, encodes and writes a fatal entry, flushes the outputs and ends
  // the process with exit status 1.
  [[noreturn]] void LogFatal(const Message& msg, std::string_view context,
                             std::span<const Value> args);

 private:
  // Encodes and writes an entry the sampler let through; true if written.
  bool write(Level level, int64_t now, const Message& msg, std::string_view context,
             std::span<const Value> args);

  // Writes one report line to the error outputs and flushes them.
  void report(std::string_view line);

  std::atomic<Level> min_level_;
  Sampler sampler_;
  Writer outputs_;
  Writer error_outputs_;
  Clock clock_;
};

}  // namespace kestrune::log::internal
