/*
 * Turns a log call into one JSON line and writes it to a set of descriptors. outputConfig chooses
 * paths, OpenOutputs opens them, and a Core holds one Writer for entries and another for reports
 * about entries that could not be written as intended. Log and LogFatal read the clock once, ask
 * the Sampler whether the entry passes, and leave building and writing the line to write. A Writer
 * works under its mutex, which keeps lines whole and holds writes back during a reopen; the
 * Sampler counts in atomics instead.
 */
#include "log/pkg/log/internal/core.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>

#include "lib/pkg/file/file.h"
#include "log/pkg/log/internal/encoder.h"

namespace kestrune::log::internal {

namespace {

// A new log file's mode, less the umask.
constexpr mode_t kLogFilePerm = 0666;

// The directory of `path`: all but its last element, cleaned.
std::string DirOf(std::string_view path) {
  // The slash stays in the part that is cleaned, so "/x.log" yields the root and not an empty
  // path.
  const size_t slash = path.rfind('/');
  return lib::file::CleanPath(slash == std::string_view::npos ? "" : path.substr(0, slash + 1));
}

// A single failure is returned as it is; several are reduced to one new error that carries only
// their messages, split by "; ".
errors::Error JoinErrors(const std::vector<errors::Error>& failures) {
  if (failures.size() == 1) return failures.front();
  std::string joined;
  for (const errors::Error& failure : failures) {
    if (!joined.empty()) joined += "; ";
    joined += failure.message();
  }
  return errors::Error(std::move(joined));
}

// 32-bit FNV-1a: xor first, then multiply, wrapping modulo 2^32. The cast keeps bytes from 0x80 up
// from being sign-extended into the upper bits.
uint32_t Fnv32a(std::string_view text) {
  uint32_t hash = 2166136261u;
  for (const char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 16777619u;
  }
  return hash;
}

std::string_view LevelWord(Level level) {
  switch (level) {
    case Level::Debug:
      return "debug";
    case Level::Info:
      return "info";
    case Level::Warn:
      return "warn";
    case Level::Error:
      return "error";
    case Level::Fatal:
      return "fatal";
  }
  return "info";
}

}  // namespace

errors::Result<OutputPaths> outputConfig(const std::string& file, bool use_stdout) {
  OutputPaths paths;
  paths.error_outputs.emplace_back("stderr");
  if (use_stdout) paths.outputs.emplace_back("stdout");
  if (file.empty()) return paths;
  struct stat status {};
  // A file that doesn't exist yet is fine as long as its directory does, because OpenOutputs
  // creates it later.
  if (::stat(file.c_str(), &status) != 0) {
    const std::string dir = DirOf(file);
    if (::stat(dir.c_str(), &status) != 0) {
      return std::unexpected(errors::Wrapf(errors::Error::FromErrno("stat", dir, errno),
                                           "directory {} doesn't exist", dir));
    }
  }
  paths.outputs.push_back(file);
  paths.error_outputs.push_back(file);
  return paths;
}

// A failure doesn't end the loop, so the caller learns of every path that can't be opened in one
// error.
errors::Result<std::vector<Output>> OpenOutputs(const std::vector<std::string>& paths) {
  std::vector<Output> outputs;
  std::vector<errors::Error> failures;
  for (const std::string& path : paths) {
    if (path == "stdout") {
      // The standard streams are marked as not owned: CloseOutputs and Reopen pass over them.
      outputs.push_back({STDOUT_FILENO, "/dev/stdout", false});
      continue;
    }
    if (path == "stderr") {
      outputs.push_back({STDERR_FILENO, "/dev/stderr", false});
      continue;
    }
    auto fd = lib::file::OpenAppend(path, kLogFilePerm);
    if (!fd) {
      failures.push_back(errors::Wrapf(fd.error(), "open sink {}", errors::Quote(path)));
      continue;
    }
    outputs.push_back({*fd, path, true});
  }
  if (!failures.empty()) {
    // It's all or nothing: the files opened before or after the failing one are closed here, since
    // the caller gets no list to close.
    CloseOutputs(outputs);
    return std::unexpected(JoinErrors(failures));
  }
  return outputs;
}

void CloseOutputs(const std::vector<Output>& outputs) {
  for (const Output& output : outputs) {
    if (output.owned) ::close(output.fd);
  }
}

// The lock spans all outputs, so lines come in the same order in each. An output that fails
// doesn't keep the others from getting the line; the messages are joined for the caller.
errors::Status Writer::Write(std::string_view bytes) const {
  std::optional<errors::Error> failed;
  const std::lock_guard lock(mutex_);
  for (const Output& output : outputs_) {
    if (auto written = lib::file::WriteAll(output.fd, bytes, output.name); !written) {
      failed = failed ? errors::Error(failed->message() + "; " + written.error().message())
                      : written.error();
    }
  }
  if (failed) return std::unexpected(*failed);
  return {};
}

void Writer::Sync() const {
  const std::lock_guard lock(mutex_);
  for (const Output& output : outputs_) ::fsync(output.fd);
}

// Holding the lock that Write takes means no line is in flight while a file is swapped. The
// entries in outputs_ stay unchanged, so the descriptor numbers stay the same.
errors::Status Writer::Reopen() const {
  std::vector<errors::Error> failures;
  const std::lock_guard lock(mutex_);
  for (const Output& output : outputs_) {
    if (!output.owned) continue;
    if (auto reopened = lib::file::ReopenAppend(output.fd, output.name, kLogFilePerm); !reopened) {
      failures.push_back(
          errors::Wrapf(reopened.error(), "reopen sink {}", errors::Quote(output.name)));
    }
  }
  if (!failures.empty()) return std::unexpected(JoinErrors(failures));
  return {};
}

bool Sampler::Check(Level level, std::string_view message, int64_t unix_nanos) {
  // Messages at one level whose hashes fall on the same slot share a counter, and are then sampled
  // together.
  Counter& counter = counters_[static_cast<size_t>(level)][Fnv32a(message) % kCountersPerLevel];
  uint64_t count = 0;
  int64_t window_end = counter.window_end.load();
  if (unix_nanos < window_end) {
    count = counter.count.fetch_add(1) + 1;
  } else {
    // The count is reset before the new end is published, so a thread that sees the new end adds
    // to the new count. The exchange lets one thread open the window.
    counter.count.store(1);
    if (counter.window_end.compare_exchange_strong(window_end, unix_nanos + kTick)) {
      count = 1;
    } else {
      // Another thread opened the new window first: count in it.
      count = counter.count.fetch_add(1) + 1;
    }
  }
  // With 100 for both constants, as the tests expect, count 150 is dropped (50 % 100 is 50) and
  // count 200 passes (100 % 100 is 0).
  return count <= kFirst || (count - kFirst) % kThereafter == 0;
}

int64_t SystemClock() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Core::Core(Level min_level, std::vector<Output> outputs, std::vector<Output> error_outputs,
           Clock clock)
    : min_level_(min_level),
      outputs_(std::move(outputs)),
      error_outputs_(std::move(error_outputs)),
      clock_(clock) {}

void Core::Log(Level level, const Message& msg, std::string_view context,
               std::span<const Value> args) {
  // One reading serves both the sampling window and the timestamp, so the two can't disagree.
  const int64_t now = clock_();
  if (!sampler_.Check(level, msg.text(), now)) return;
  write(level, now, msg, context, args);
}

// The process exits even if the entry is sampled away or can't be written. _Exit runs no
// destructors or exit handlers, hence the Sync before it.
void Core::LogFatal(const Message& msg, std::string_view context, std::span<const Value> args) {
  const int64_t now = clock_();
  if (sampler_.Check(Level::Fatal, msg.text(), now) &&
      write(Level::Fatal, now, msg, context, args)) {
    outputs_.Sync();
  }
  std::_Exit(1);
}

// The line is built whole in one buffer and handed over in a single Write, which is what keeps
// lines of different threads apart. Returns false when an output failed.
bool Core::write(Level level, int64_t now, const Message& msg, std::string_view context,
                 std::span<const Value> args) {
  LineBuffer line;
  line.Append(R"({"level":")");
  line.Append(LevelWord(level));
  line.Append(R"(","ts":)");
  AppendEntryTime(line, now);
  const char* file = msg.where().file_name();
  if (file != nullptr && *file != '\0') {
    line.Append(R"(,"caller":")");
    AppendEscaped(line, TrimmedPath(file));
    line.Append(':');
    AppendUint(line, msg.where().line());
    line.Append('"');
  } else {
    // The entry is still written, just without its "caller" field.
    report(fmt::format("{} Logger.check error: failed to get caller\n",
                       ReportTimeText(now, true).view()));
  }
  line.Append(R"(,"msg":)");
  AppendString(line, msg.text());
  // The context goes in unescaped, so it must already be encoded as JSON fields, each with its
  // leading comma.
  line.Append(context);
  convertFields(args, line);
  line.Append("}\n");
  if (auto written = outputs_.Write(line.view()); !written) {
    report(fmt::format("{} write error: {}\n", ReportTimeText(now, false).view(),
                       written.error().message()));
    return false;
  }
  return true;
}

// Both writers are reopened before either result is looked at, so a failure of the first doesn't
// leave the second on old files. If both fail, the first error is returned.
errors::Status Core::Reopen() {
  auto outputs = outputs_.Reopen();
  auto error_outputs = error_outputs_.Reopen();
  if (!outputs) return outputs;
  return error_outputs;
}

// The result is dropped because there is nowhere further to report to.
void Core::report(std::string_view line) {
  (void)error_outputs_.Write(line);
  error_outputs_.Sync();
}

}  // namespace kestrune::log::internal
