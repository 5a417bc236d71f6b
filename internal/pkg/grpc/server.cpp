#include "internal/pkg/grpc/server.h"

#include <fmt/format.h>
#include <grpcpp/impl/rpc_service_method.h>
#include <grpcpp/support/proto_buffer_reader.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/pkg/file/layout.h"
#include "internal/pkg/grpc/server_internal.h"
#include "internal/pkg/inspect/inspect.h"
#include "lib/pkg/grpcutil/request_budget.h"
#include "lib/pkg/openssl/openssl.h"
#include "pki/pkg/pki/pki.h"

namespace kestrune::grpc {
namespace {

constexpr char kMasterPKICallMethod[] = "/kestrune.Kestrune/MasterPKICall";

// Decodes the request bytes into `task`, or returns the decoder's reason for
// refusing them.
errors::Status decodeTask(const ::grpc::ByteBuffer& request, ::kestrune::MasterPKITask& task) {
  ::grpc::ByteBuffer buffer(request);  // shares the slices
  ::grpc::ProtoBufferReader reader(&buffer);
  if (!reader.status().ok() || !task.ParseFromZeroCopyStream(&reader)) {
    return std::unexpected(errors::Error("proto: cannot parse invalid wire-format data"));
  }
  return {};
}

// Overwrites the private keys that `task` holds (the fields of the layout's
// private-key files, those with a public half elsewhere), so that they do not
// outlive the call in freed memory.
void wipeKeys(::kestrune::MasterPKITask& task) {
  const google::protobuf::Descriptor* descriptor = task.GetDescriptor();
  const google::protobuf::Reflection* reflection = task.GetReflection();
  for (const file::LayoutFile& file : file::LayoutFiles()) {
    if (file.publicKeyIn.empty()) continue;
    std::string scratch;
    // The reference is the field's own storage (scratch serves only fields
    // held in other forms, which this message has none of).
    const std::string& value = reflection->GetStringReference(
        task, descriptor->FindFieldByName(std::string(file.field)), &scratch);
    lib::openssl::Wipe(const_cast<char*>(value.data()), value.size());
  }
}

::grpc::ByteBuffer encode(const google::protobuf::MessageLite& message) {
  const std::string bytes = message.SerializeAsString();
  ::grpc::Slice slice(bytes);
  return ::grpc::ByteBuffer(&slice, 1);
}

// "kestrune.Kestrune" with its one unary method. The method takes the raw
// request bytes and decodes them itself, so that a malformed request is
// refused with the decoder's reason.
class RawKestruneService final : public ::grpc::Service {
 public:
  explicit RawKestruneService(KestruneServer* server)
      : method_(
            budget_,
            [server](::grpc::ServerContextBase* context, const ::grpc::ByteBuffer& request,
                     ::grpc::ByteBuffer* response) {
              return masterPKICall(server, context, request, response);
            },
            {},
            [server](const ::grpc::ServerContextBase& context) { return server->Admit(context); },
            [server] { server->AfterAnswer(); }) {
    AddMethod(method_.NewMethod(kMasterPKICallMethod));
  }

 private:
  static ::grpc::Status masterPKICall(KestruneServer* server, ::grpc::ServerContextBase* context,
                                      const ::grpc::ByteBuffer& request,
                                      ::grpc::ByteBuffer* response) {
    ::kestrune::MasterPKITask task;
    const ::grpc::Status status = handle(*server, context, request, task, response);
    wipeKeys(task);  // also what a refused request had decoded so far
    return status;
  }

  static ::grpc::Status handle(KestruneServer& server, ::grpc::ServerContextBase* context,
                               const ::grpc::ByteBuffer& request, ::kestrune::MasterPKITask& task,
                               ::grpc::ByteBuffer* response) {
    const auto started = std::chrono::steady_clock::now();
    if (auto decoded = decodeTask(request, task); !decoded) {
      // The record holds the very text the caller receives.
      const errors::Error answered =
          errors::Wrapf(decoded.error(), "grpc: error unmarshalling request");
      server.AccountMalformed(*context, started, answered);
      return {::grpc::StatusCode::INTERNAL, answered.message()};
    }
    auto answer = server.MasterPKICall(context, task);
    if (!answer) return {::grpc::StatusCode::UNKNOWN, answer.error().message()};
    *response = encode(*answer);
    return ::grpc::Status::OK;
  }

  // Deliveries in progress hold at most this much for their requests.
  lib::grpcutil::RequestBudget budget_;
  lib::grpcutil::BudgetedUnaryMethod method_;
};

// At most the first kMaxLoggedTaskIDBytes of `id` (cut at a character
// boundary) and, when cut, a marker with its whole length: a log line stays
// small whatever a request carries.
std::string boundedTaskID(std::string_view id) {
  if (id.size() <= kMaxLoggedTaskIDBytes) return std::string(id);
  size_t cut = kMaxLoggedTaskIDBytes;
  while (cut > 0 && (static_cast<unsigned char>(id[cut]) & 0xC0) == 0x80) --cut;
  return fmt::format("{}...[{} bytes]", id.substr(0, cut), id.size());
}

// The client's certificate of a mutual-TLS call; none in clear text.
std::optional<audit::ClientCertificate> clientCertificate(const ::grpc::ServerContextBase& context) {
  const std::shared_ptr<const ::grpc::AuthContext> auth = context.auth_context();
  if (!auth) return std::nullopt;
  for (const ::grpc::string_ref& pem : auth->FindPropertyValues("x509_pem_cert")) {
    return audit::DescribeCertificate(std::string_view(pem.data(), pem.size()));
  }
  return std::nullopt;
}

// What the caller presented: the verified leaf certificate under mutual TLS,
// the address otherwise.
allow::Identity identityOf(const ::grpc::ServerContextBase& context) {
  if (const std::shared_ptr<const ::grpc::AuthContext> auth = context.auth_context()) {
    for (const ::grpc::string_ref& pem : auth->FindPropertyValues("x509_pem_cert")) {
      auto who = allow::IdentityOfCertificate(std::string_view(pem.data(), pem.size()));
      // A certificate the transport took but that cannot be read matches no rule.
      if (!who) return allow::Identity{.Cert = allow::Identity::Certificate{}, .Address = {}};
      return std::move(*who);
    }
  }
  return allow::IdentityOfPeer(context.peer());
}

// Who a generation of this call's delivery is kept for.
file::GenerationOrigin originOf(const ::grpc::ServerContextBase& context,
                                const std::optional<audit::ClientCertificate>& client,
                                const ::kestrune::MasterPKITask& task) {
  return {.Kind = "delivery",
          .TaskID = boundedTaskID(task.task_id()),
          .Client = client ? client->Subject : context.peer(),
          .Result = {}};
}

// Says what became of a write's generation when it made none: at info when
// the write changed nothing; at warn, and counted in `metrics` (when not
// null), when it could not be kept and the write went ahead without it.
void noteGeneration(const file::KeptGeneration& kept, const log::Logger& log,
                    metrics::Metrics* metrics) {
  if (kept.Unchanged) log.Info("no generation kept: nothing changed");
  if (kept.Failure) {
    log.Warn("generation not kept: the tree is written without it", log::NamedError(*kept.Failure));
    if (metrics != nullptr) metrics->ObserveGenerationFailure();
  }
}

// The audit record's words for a write that kept no generation.
std::optional<std::string> noGeneration(const std::optional<file::KeptGeneration>& kept) {
  if (!kept || kept->Number > 0) return std::nullopt;
  if (kept->Unchanged) return "nothing changed";
  if (kept->Failure) return kept->Failure->message();
  return std::nullopt;
}

metrics::DeliveryResult deliveryResult(file::WriteFailure failure) {
  switch (failure) {
    case file::WriteFailure::kNone:
      return metrics::DeliveryResult::kWritten;
    case file::WriteFailure::kRefused:
      return metrics::DeliveryResult::kRefused;
    case file::WriteFailure::kWrite:
      return metrics::DeliveryResult::kWriteFailed;
  }
  return metrics::DeliveryResult::kWriteFailed;
}

::kestrune::MasterPKIResponse newResponse(const ::kestrune::MasterPKITask& task, uint32_t code,
                                          std::string message) {
  ::kestrune::MasterPKIResponse response;
  response.set_task_id(task.task_id());
  response.set_code(code);
  response.set_message(std::move(message));
  return response;
}

// The public half of the private key `key` in PEM, as the writer derives
// it; nullopt when `key` is not a private key.
std::optional<std::string> publicHalfPEM(std::string_view key) {
  auto decoded = pki::DecodePrivateKeyPEM(key);
  if (!decoded) return std::nullopt;
  auto encoded = pki::EncodePublicKeyPEM(decoded->get());
  if (!encoded) return std::nullopt;
  return std::move(*encoded);
}

// The files that a written delivery of `opts` installed, by their path in
// the layout: the delivered ones exactly as delivered, and sa.pub as derived
// from sa.key, which `derived` then holds.
inspect::InstalledFiles installedAsDelivered(const file::WritePKITreeOpts& opts,
                                             std::optional<std::string>& derived) {
  inspect::InstalledFiles files;
  for (const file::LayoutFile& file : file::LayoutFiles()) {
    if (file.source == nullptr || !file::IsDue(file, opts)) continue;
    const std::string_view contents = opts.*file.source;
    if (contents.empty()) continue;
    files.emplace(file.path, contents);
    if (file.kind == file::FileKind::kKeypair && (derived = publicHalfPEM(contents))) {
      files.emplace(file.publicKeyIn, *derived);
    }
  }
  return files;
}

// True when the call left every file as it was: it did not write the tree
// (refused, cancelled, malformed) and no due file's contents differ from
// before.
bool changedNothing(const metrics::DeliveryResult result,
                    const std::vector<audit::FileChange>& files) {
  if (result == metrics::DeliveryResult::kWritten ||
      result == metrics::DeliveryResult::kWriteFailed) {
    return false;
  }
  return std::ranges::none_of(
      files, [](const audit::FileChange& file) { return file.OldSHA256 != file.NewSHA256; });
}

// The audit recorder of `accounting`, whose failures to write a summary are
// logged on `log` and counted; none without an audit trail.
std::unique_ptr<audit::Recorder> newRecorder(const log::Logger& log, Accounting accounting) {
  if (accounting.Audit == nullptr) return nullptr;
  return std::make_unique<audit::Recorder>(
      *accounting.Audit, [log, metrics = accounting.Metrics](const errors::Error& error) {
        log.Error("failed to write audit record", log::NamedError(error));
        if (metrics != nullptr) metrics->ObserveAuditFailure();
      });
}

// Restarts the units and counts every restart in `metrics` (when not null).
restart::RestartPass countedRestarts(metrics::Metrics* metrics) {
  return [metrics](const log::Logger& log) {
    std::vector<audit::Restart> outcomes = restart::RestartUnits(log);
    if (metrics != nullptr) {
      for (const audit::Restart& restart : outcomes) {
        metrics->ObserveRestart(restart.Unit, !restart.Error);
      }
    }
    return outcomes;
  };
}

}  // namespace

KestruneServer::KestruneServer(log::Logger log, Accounting accounting)
    : log_(std::move(log)),
      accounting_(accounting),
      recorder_(newRecorder(log_, accounting)),
      tree_lock_(accounting.TreeLock),
      restarter_(std::make_unique<restart::Restarter>(countedRestarts(accounting.Metrics))),
      inspector_(std::make_unique<SideWorker>()),
      kestrune_service_(std::make_unique<RawKestruneService>(this)) {
  if (tree_lock_ == nullptr) {
    own_tree_lock_ = std::make_unique<file::TreeLock>(
        accounting_.Generations != nullptr ? *accounting_.Generations : no_generations_);
    tree_lock_ = own_tree_lock_.get();
  }
}

KestruneServer::~KestruneServer() = default;

std::unique_ptr<KestruneServer> NewKestruneServer(log::Logger log, Accounting accounting) {
  return std::make_unique<KestruneServer>(std::move(log), accounting);
}

errors::Result<::kestrune::MasterPKIResponse> KestruneServer::MasterPKICall(
    ::grpc::ServerContextBase* context, const ::kestrune::MasterPKITask& task) {
  const auto started = std::chrono::steady_clock::now();
  const auto arrived = std::chrono::system_clock::now();
  const log::Logger call_log = log_.WithTaskID(boundedTaskID(task.task_id()))
                                   .With(log::Bool("new_pki_tree", task.new_pki_tree()));
  Outcome outcome{.client = clientCertificate(*context)};
  auto answer = deliver(*context, task, call_log, outcome);
  account(*context, task, started, arrived, outcome, call_log);
  return answer;
}

errors::Result<::kestrune::MasterPKIResponse> KestruneServer::deliver(
    ::grpc::ServerContextBase& context, const ::kestrune::MasterPKITask& task,
    const log::Logger& call_log, Outcome& outcome) {
  call_log.Info("got a new task");

  if (clientCancelled(context)) {
    call_log.Warn("client cancelled request");
    outcome.result = metrics::DeliveryResult::kCancelled;
    return newResponse(task, 1, "client cancelled request");
  }

  const file::WritePKITreeOpts opts = getWritePKITreeOpts(task);
  std::vector<std::string> faults;
  if (auto written = writePKITree(opts, originOf(context, outcome.client, task), call_log,
                                  outcome, faults);
      !written) {
    call_log.Error("unable to write PKI tree with provided task", log::NamedError(written.error()));
    outcome.error = written.error();
    return std::unexpected(std::move(written.error()));
  }
  call_log.Info("PKI tree is successfully written");
  if (!faults.empty()) {
    call_log.Warn("installed PKI tree has problems", log::Any("problems", faults));
  }

  if (file::HasMtlsFields(opts)) outcome.restarts = restarter_->RestartAfterWrite(call_log);
  return newResponse(task, 0, "PKI tree is successfully written");
}

errors::Status KestruneServer::writePKITree(const file::WritePKITreeOpts& opts,
                                            const file::GenerationOrigin& origin,
                                            const log::Logger& call_log, Outcome& outcome,
                                            std::vector<std::string>& faults) {
  file::GenerationStore* generations = accounting_.Generations;
  auto tree_lock = tree_lock_->ForWrite();
  if (!tree_lock) {
    outcome.result = metrics::DeliveryResult::kWriteFailed;
    return std::unexpected(
        errors::Wrapf(tree_lock.error(), "unable to write PKI tree on the filesystem"));
  }
  if (accounting_.Audit != nullptr) {
    for (std::string& path : file::DueFiles(opts)) {
      std::optional<std::string> old = audit::FileSHA256(path);
      outcome.files.push_back({std::move(path), std::move(old), {}});
    }
  }
  // Once every item has passed its checks, the write changes only the due
  // files, which the inspection takes as delivered (sa.pub as derived), and
  // the generations store: the inspection runs from then on beside the
  // installation, most of which is waiting for the disk. A delivery refused
  // by a check is not inspected at all.
  std::optional<std::future<std::vector<std::string>>> inspected;
  const auto inspect = [&] {
    inspected = inspector_->Run([this, &opts] { return installedTreeFaults(opts); });
  };
  file::WriteFailure failure = file::WriteFailure::kNone;
  file::KeptGeneration kept;
  errors::Status written = file::WritePKITree(opts, failure, generations, origin, kept, inspect);
  // Waited for even when the write failed: the inspection reads `opts`.
  std::vector<std::string> found = inspected ? inspected->get() : std::vector<std::string>{};
  for (audit::FileChange& change : outcome.files) change.NewSHA256 = audit::FileSHA256(change.Path);
  outcome.result = deliveryResult(failure);
  if (written) faults = std::move(found);
  if (generations != nullptr && generations->Keep() > 0) {
    noteGeneration(kept, call_log, accounting_.Metrics);
    outcome.kept = std::move(kept);
  }
  return written;
}

void KestruneServer::AfterAnswer() {
  if (accounting_.Generations != nullptr) accounting_.Generations->SweepDropped();
}

std::vector<std::string> KestruneServer::installedTreeFaults(const file::WritePKITreeOpts& written) {
  std::optional<std::string> derived;
  auto faults =
      inspect::InstalledDeliveryFaults({}, installedAsDelivered(written, derived), installed_certs_);
  // The tree's directory is there: the write made it, or found it.
  return faults ? std::move(*faults) : std::vector<std::string>{};
}

void KestruneServer::account(const ::grpc::ServerContextBase& context,
                             const ::kestrune::MasterPKITask& task,
                             std::chrono::steady_clock::time_point started,
                             std::chrono::system_clock::time_point arrived, const Outcome& outcome,
                             const log::Logger& call_log) {
  if (recorder_) {
    const bool thinned = changedNothing(outcome.result, outcome.files);
    const audit::Record record{
        .Time = arrived,
        .TaskID = boundedTaskID(task.task_id()),
        .Peer = context.peer(),
        .Client = outcome.client,
        .NewPKITree = task.new_pki_tree(),
        .Result = std::string(metrics::ResultName(outcome.result)),
        .Error = outcome.error ? std::optional(outcome.error->message()) : std::nullopt,
        .Files = thinned ? std::vector<audit::FileChange>{} : outcome.files,
        .Restarts = outcome.restarts,
        .Generation = outcome.kept && outcome.kept->Number > 0
                          ? std::optional<int64_t>(outcome.kept->Number)
                          : std::nullopt,
        .NoGeneration = noGeneration(outcome.kept),
    };
    // The delivery stands whatever becomes of its record.
    if (auto appended = thinned ? recorder_->AppendThinned(record) : recorder_->Append(record);
        !appended) {
      call_log.Error("failed to write audit record", log::NamedError(appended.error()));
      if (accounting_.Metrics != nullptr) accounting_.Metrics->ObserveAuditFailure();
    }
  }
  if (metrics::Metrics* metrics = accounting_.Metrics) {
    metrics->ObserveDelivery(outcome.result, std::chrono::steady_clock::now() - started);
  }
}

void KestruneServer::SetAllowList(std::shared_ptr<const allow::RuleSet> rules) {
  allowed_.store(std::move(rules));
}

::grpc::Status KestruneServer::Admit(const ::grpc::ServerContextBase& context) {
  const std::shared_ptr<const allow::RuleSet> rules = allowed_.load();
  if (!rules || rules->Empty()) return ::grpc::Status::OK;
  const auto started = std::chrono::steady_clock::now();
  const allow::Identity who = identityOf(context);
  if (rules->Check(who).Allowed) return ::grpc::Status::OK;

  std::string message = fmt::format("client {} is not allowed to deliver", who.Name());
  warnDenied(context, who);
  const Outcome outcome{.client = clientCertificate(context),
                        .result = metrics::DeliveryResult::kDenied,
                        .error = errors::Error(message)};
  account(context, ::kestrune::MasterPKITask::default_instance(), started,
          std::chrono::system_clock::now(), outcome, log_);
  return {::grpc::StatusCode::PERMISSION_DENIED, std::move(message)};
}

void KestruneServer::warnDenied(const ::grpc::ServerContextBase& context,
                                const allow::Identity& who) {
  std::optional<long> unlogged;
  {
    const std::lock_guard lock(denied_mu_);
    unlogged = denied_warnings_.Note(who.Cert ? who.Cert->SHA256 : who.Address,
                                     std::chrono::steady_clock::now());
  }
  if (!unlogged) return;
  log_.Warn("client is not allowed to deliver", log::String("client", who.Name()),
            who.Cert ? log::String("client_sha256", who.Cert->SHA256) : log::Skip(),
            log::String("peer", context.peer()), log::Int64("unlogged_refusals", *unlogged));
}

void KestruneServer::AccountMalformed(const ::grpc::ServerContextBase& context,
                                      std::chrono::steady_clock::time_point started,
                                      const errors::Error& error) {
  const auto arrived = std::chrono::system_clock::now();
  Outcome outcome{.client = clientCertificate(context),
                  .result = metrics::DeliveryResult::kMalformed,
                  .error = error};
  account(context, ::kestrune::MasterPKITask::default_instance(), started, arrived, outcome, log_);
}

file::WritePKITreeOpts getWritePKITreeOpts(const ::kestrune::MasterPKITask& task) {
  const google::protobuf::Descriptor* descriptor = task.GetDescriptor();
  const google::protobuf::Reflection* reflection = task.GetReflection();
  file::WritePKITreeOpts opts;
  opts.NewPKITree = task.new_pki_tree();
  for (const file::LayoutFile& file : file::LayoutFiles()) {
    if (file.source == nullptr) continue;
    std::string scratch;  // unused: every field of the task is stored as a string
    opts.*file.source = reflection->GetStringReference(
        task, descriptor->FindFieldByName(std::string(file.field)), &scratch);
  }
  return opts;
}

}  // namespace kestrune::grpc
