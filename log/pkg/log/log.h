// The structured logger: JSON lines with levels, sampling, several outputs and
// the caller of every entry.
//
//   auto logger = log::InitLogger({.File = "/var/log/kestrune.log"});
//   logger->Info("got a new task", log::Bool("new_pki_tree", true));
//   auto call = logger->WithTaskID(id);
//   call.Error("failed to write", log::NamedError(err));
//
// A line reads {"level":"info","ts":"2024-05-01T12:00:00.123+0200",
// "caller":"dir/file.cpp:42","msg":"...", then the context fields of the
// logger, then the fields of the call}.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <source_location>
#include <span>
#include <string>
#include <string_view>

#include "lib/pkg/errors/errors.h"
#include "log/pkg/log/field.h"
#include "log/pkg/log/internal/value.h"

namespace kestrune::log {

// The log settings: where lines go and whether debug entries are written.
struct InitLoggerOpts {
  std::string File;        // path of the log file, appended to; empty: no file
  bool UseStdout = false;  // also write to the standard output
  bool Debug = false;      // write debug entries too
};

// Levels, lowest first.
enum class Level : int8_t { Debug, Info, Warn, Error, Fatal };

// The message of a log call and the source position of the call, captured
// where the message is made from a text.
class Message {
 public:
  Message(const char* text, std::source_location where = std::source_location::current())
      : text_(text), where_(where) {}
  Message(std::string_view text, std::source_location where = std::source_location::current())
      : text_(text), where_(where) {}
  Message(const std::string& text, std::source_location where = std::source_location::current())
      : text_(text), where_(where) {}

  std::string_view text() const { return text_; }
  const std::source_location& where() const { return where_; }

 private:
  std::string_view text_;
  std::source_location where_;
};

class Logger;

namespace internal {

class Core;

// One logger: the core it writes through and its rendered context fields.
struct Instance {
  std::shared_ptr<Core> core;
  const std::atomic<Level>* min_level;  // the core's level holder
  std::string context;                  // ,"key":value for each context field
};

// A logger writing through `core`, with no context fields.
Logger NewLogger(std::shared_ptr<Core> core);

}  // namespace internal

// A handle to the structured logger. Cheap to copy, never changes after it is
// made, and usable from any number of threads at once.
//
// The level methods and With take loose arguments: ready-made fields
// (LogField), lists of fields (std::vector<LogField>), errors (errors::Error,
// written as the "error" field), and plain values that pair up as key, value
// by position: an argument at an even position (counted over all arguments)
// is a key in its default text form, the one after it its value. A key left
// without value, a value without key and a value under an empty key are
// dropped.
class Logger {
 public:
  // Write one entry at the level, unless below the minimum level or sampled
  // away (after 100 entries of one level and message within a second, only
  // every 100th is written).
  template <class... Args>
  void Debug(Message msg, Args&&... args) const {
    log(Level::Debug, msg, args...);
  }
  template <class... Args>
  void Info(Message msg, Args&&... args) const {
    log(Level::Info, msg, args...);
  }
  template <class... Args>
  void Warn(Message msg, Args&&... args) const {
    log(Level::Warn, msg, args...);
  }
  template <class... Args>
  void Error(Message msg, Args&&... args) const {
    log(Level::Error, msg, args...);
  }

  // Writes one entry at fatal level, flushes the outputs to stable storage
  // and ends the process with exit status 1, whatever happened to the entry.
  template <class... Args>
  [[noreturn]] void Fatal(Message msg, Args&&... args) const {
    if constexpr (sizeof...(Args) == 0) {
      writeFatal(msg, {});
    } else {
      const internal::Value list[] = {internal::MakeArg(args)...};
      writeFatal(msg, list);
    }
  }

  // A logger whose entries carry the fields made of `args` after this
  // logger's context fields. The fields are rendered now, once.
  template <class... Args>
  Logger With(Args&&... args) const {
    if constexpr (sizeof...(Args) == 0) {
      return *this;
    } else {
      const internal::Value list[] = {internal::MakeArg(args)...};
      return derive(list);
    }
  }

  // A logger whose entries carry one more text field under a fixed key.
  Logger WithTaskID(std::string_view id) const;              // "task_id"
  Logger WithClusterID(std::string_view id) const;           // "cluster_id"
  Logger WithRequestID(std::string_view id) const;           // "request_id"
  Logger WithProjectID(std::string_view id) const;           // "project_id"
  Logger WithNodegroupID(std::string_view id) const;         // "nodegroup_id"
  Logger WithNodeID(std::string_view id) const;              // "zvs_node_id"
  Logger WithDomainID(std::string_view id) const;            // "domain_id"
  Logger WithSubject(std::string_view subject) const;        // "nats_subject"
  Logger WithRegistryID(std::string_view id) const;          // "registry_id"
  Logger WithServerID(std::string_view id) const;            // "server_id"
  Logger WithNodeHostname(std::string_view hostname) const;  // "node_hostname"
  Logger WithAddonID(std::string_view id) const;             // "addon_id"
  Logger WithAddonType(std::string_view type) const;         // "addon_type"
  Logger WithAddonVersion(std::string_view version) const;   // "addon_version"
  Logger WithNamespace(std::string_view name) const;         // "namespace"

  // Reopens the log file (output and error output) under its path, for
  // every logger of this InitLogger at once: after a rotation renamed it, the
  // next line goes to a new file of that name; no line is lost or split. The
  // standard streams are left alone. A file that cannot be reopened keeps
  // being written; fails with "reopen sink %q: %w".
  errors::Status Reopen() const;

 private:
  friend Logger internal::NewLogger(std::shared_ptr<internal::Core> core);

  explicit Logger(std::shared_ptr<const internal::Instance> instance)
      : instance_(std::move(instance)) {}

  bool enabled(Level level) const {
    return level >= instance_->min_level->load(std::memory_order_relaxed);
  }

  template <class... Args>
  void log(Level level, const Message& msg, const Args&... args) const {
    if (!enabled(level)) return;
    if constexpr (sizeof...(Args) == 0) {
      write(level, msg, {});
    } else {
      const internal::Value list[] = {internal::MakeArg(args)...};
      write(level, msg, list);
    }
  }

  void write(Level level, const Message& msg, std::span<const internal::Value> args) const;
  [[noreturn]] void writeFatal(const Message& msg, std::span<const internal::Value> args) const;
  Logger derive(std::span<const internal::Value> args) const;
  Logger withText(std::string_view key, std::string_view value) const;
  // A logger with `fields` (rendered ,"key":value members) after the context;
  // this same instance when there are none.
  Logger withRendered(std::string_view fields) const;

  std::shared_ptr<const internal::Instance> instance_;
};

// Builds the process logger: minimum level info (debug when opts.Debug),
// entries to the standard output when opts.UseStdout and appended to
// opts.File when set (created 0666 less the umask), the logger's own failure
// reports to the standard error and the file. Fails with "directory %s doesn't
// exist: %w" when the file and its directory are both missing, or with
// "open sink %q: %w" (several joined with "; ") when an output can't be opened.
errors::Result<Logger> InitLogger(const InitLoggerOpts& opts);

}  // namespace kestrune::log
