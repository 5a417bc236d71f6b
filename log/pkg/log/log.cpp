/*
 * Builds loggers and carries their calls to a shared core. InitLogger opens the outputs and hands
 * them to a Core, which NewLogger wraps in an Instance with an empty context. Each With method
 * renders its fields once and puts the text after a copy of the parent's context, so a log call
 * passes ready bytes along with its own arguments. Derived loggers share the parent's core, and
 * with it the outputs and the minimum level.
 */
#include "log/pkg/log/log.h"

#include "log/pkg/log/internal/core.h"
#include "log/pkg/log/internal/encoder.h"

namespace kestrune::log {

namespace internal {

Logger NewLogger(std::shared_ptr<Core> core) {
  // Taken before the move below, which leaves `core` null. The pointer stays valid because the
  // Instance holding it also keeps the core alive.
  const std::atomic<Level>* min_level = &core->min_level();
  return Logger(std::make_shared<const Instance>(Instance{std::move(core), min_level, {}}));
}

}  // namespace internal

void Logger::write(Level level, const Message& msg, std::span<const internal::Value> args) const {
  instance_->core->Log(level, msg, instance_->context, args);
}

// Fatal() comes here without the level check that log() makes, and LogFatal must not return, since
// this method is [[noreturn]].
void Logger::writeFatal(const Message& msg, std::span<const internal::Value> args) const {
  instance_->core->LogFatal(msg, instance_->context, args);
}

Logger Logger::derive(std::span<const internal::Value> args) const {
  internal::LineBuffer fields;
  // The values only refer to the caller's arguments, so they are turned into text here, before
  // those arguments can go away.
  internal::convertFields(args, fields);
  return withRendered(fields.view());
}

Logger Logger::withText(std::string_view key, std::string_view value) const {
  internal::LineBuffer field;
  internal::AppendField(field, {key, internal::Value::CharsOf(internal::Kind::Text, value)});
  return withRendered(field.view());
}

Logger Logger::withRendered(std::string_view fields) const {
  // Reached, for example, by With("key"): a key without a value renders nothing, so the same
  // instance is shared instead of copied.
  if (fields.empty()) return *this;
  // Copied, not changed in place, because other handles and threads may be reading the shared
  // instance.
  auto instance = std::make_shared<internal::Instance>(*instance_);
  instance->context += fields;
  return Logger(std::move(instance));
}

Logger Logger::WithTaskID(std::string_view id) const { return withText("task_id", id); }
Logger Logger::WithClusterID(std::string_view id) const { return withText("cluster_id", id); }
Logger Logger::WithRequestID(std::string_view id) const { return withText("request_id", id); }
Logger Logger::WithProjectID(std::string_view id) const { return withText("project_id", id); }
Logger Logger::WithNodegroupID(std::string_view id) const { return withText("nodegroup_id", id); }
Logger Logger::WithNodeID(std::string_view id) const { return withText("zvs_node_id", id); }
Logger Logger::WithDomainID(std::string_view id) const { return withText("domain_id", id); }
Logger Logger::WithSubject(std::string_view subject) const {
  return withText("nats_subject", subject);
}
Logger Logger::WithRegistryID(std::string_view id) const { return withText("registry_id", id); }
Logger Logger::WithServerID(std::string_view id) const { return withText("server_id", id); }
Logger Logger::WithNodeHostname(std::string_view hostname) const {
  return withText("node_hostname", hostname);
}
Logger Logger::WithAddonID(std::string_view id) const { return withText("addon_id", id); }
Logger Logger::WithAddonType(std::string_view type) const { return withText("addon_type", type); }
Logger Logger::WithAddonVersion(std::string_view version) const {
  return withText("addon_version", version);
}
Logger Logger::WithNamespace(std::string_view name) const { return withText("namespace", name); }

errors::Status Logger::Reopen() const { return instance_->core->Reopen(); }

errors::Result<Logger> InitLogger(const InitLoggerOpts& opts) {
  const Level min_level = opts.Debug ? Level::Debug : Level::Info;
  auto paths = internal::outputConfig(opts.File, opts.UseStdout);
  if (!paths) return std::unexpected(paths.error());
  auto outputs = internal::OpenOutputs(paths->outputs);
  if (!outputs) return std::unexpected(outputs.error());
  auto error_outputs = internal::OpenOutputs(paths->error_outputs);
  if (!error_outputs) {
    // No Core takes these outputs over on this path, so they are closed here before the error is
    // returned.
    internal::CloseOutputs(*outputs);
    return std::unexpected(error_outputs.error());
  }
  return internal::NewLogger(
      std::make_shared<internal::Core>(min_level, std::move(*outputs), std::move(*error_outputs)));
}

}  // namespace kestrune::log
