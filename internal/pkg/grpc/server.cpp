#include "internal/pkg/grpc/server.h"

#include <grpcpp/impl/rpc_service_method.h>
#include <grpcpp/support/proto_buffer_reader.h>

#include <string>
#include <utility>

#include "internal/pkg/grpc/cancel.h"
#include "lib/pkg/grpcutil/request_budget.h"

namespace kestrune::grpc {
namespace {

constexpr char kMasterPKICallMethod[] = "/kestrune.Kestrune/MasterPKICall";

// Decodes a MasterPKITask from the request bytes, or returns the decoder's
// reason for refusing them.
errors::Result<::kestrune::MasterPKITask> decodeTask(const ::grpc::ByteBuffer& request) {
  ::grpc::ByteBuffer buffer(request);  // shares the slices
  ::grpc::ProtoBufferReader reader(&buffer);
  ::kestrune::MasterPKITask task;
  if (!reader.status().ok() || !task.ParseFromZeroCopyStream(&reader)) {
    return std::unexpected(errors::Error("proto: cannot parse invalid wire-format data"));
  }
  return task;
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
  explicit RawKestruneService(KestruneServer* server) {
    AddMethod(lib::grpcutil::NewBudgetedUnaryMethod(
        kMasterPKICallMethod, budget_,
        [server](::grpc::ServerContext* context, const ::grpc::ByteBuffer& request,
                 ::grpc::ByteBuffer* response) {
          return masterPKICall(server, context, &request, response);
        }));
  }

 private:
  static ::grpc::Status masterPKICall(KestruneServer* server, ::grpc::ServerContext* context,
                                      const ::grpc::ByteBuffer* request,
                                      ::grpc::ByteBuffer* response) {
    auto task = decodeTask(*request);
    if (!task) {
      return {::grpc::StatusCode::INTERNAL,
              "grpc: error unmarshalling request: " + task.error().message()};
    }
    auto answer = server->MasterPKICall(context, *task);
    if (!answer) return {::grpc::StatusCode::UNKNOWN, answer.error().message()};
    *response = encode(*answer);
    return ::grpc::Status::OK;
  }

  // Deliveries in progress hold at most this much for their requests.
  lib::grpcutil::RequestBudget budget_{lib::grpcutil::kRequestBudgetBytes};
};

::kestrune::MasterPKIResponse newResponse(const ::kestrune::MasterPKITask& task, uint32_t code,
                                          std::string message) {
  ::kestrune::MasterPKIResponse response;
  response.set_task_id(task.task_id());
  response.set_code(code);
  response.set_message(std::move(message));
  return response;
}

}  // namespace

KestruneServer::KestruneServer(log::Logger log)
    : log_(std::move(log)), kestrune_service_(std::make_unique<RawKestruneService>(this)) {}

KestruneServer::~KestruneServer() = default;

std::unique_ptr<KestruneServer> NewKestruneServer(log::Logger log) {
  return std::make_unique<KestruneServer>(std::move(log));
}

errors::Result<::kestrune::MasterPKIResponse> KestruneServer::MasterPKICall(
    ::grpc::ServerContext* context, const ::kestrune::MasterPKITask& task) {
  const log::Logger call_log =
      log_.WithTaskID(task.task_id()).With(log::Bool("new_pki_tree", task.new_pki_tree()));
  call_log.Info("got a new task");

  if (clientCancelled(*context)) {
    call_log.Warn("client cancelled request");
    return newResponse(task, 1, "client cancelled request");
  }

  const file::WritePKITreeOpts opts = getWritePKITreeOpts(task);
  if (auto written = writePKITree(opts); !written) {
    call_log.Error("unable to write PKI tree with provided task", log::NamedError(written.error()));
    return std::unexpected(std::move(written.error()));
  }
  call_log.Info("PKI tree is successfully written");

  if (file::HasMtlsFields(opts)) restartGRPCServers(call_log);
  return newResponse(task, 0, "PKI tree is successfully written");
}

errors::Status KestruneServer::writePKITree(const file::WritePKITreeOpts& opts) {
  const std::lock_guard lock(tree_write_mu_);
  return file::WritePKITree(opts);
}

file::WritePKITreeOpts getWritePKITreeOpts(const ::kestrune::MasterPKITask& task) {
  return {
      .NewPKITree = task.new_pki_tree(),
      .RootCACert = task.root_ca_cert(),
      .RootCAKey = task.root_ca_key(),
      .APIServerCert = task.api_server_cert(),
      .APIServerKey = task.api_server_key(),
      .ControllerManagerCert = task.controller_manager_cert(),
      .ControllerManagerKey = task.controller_manager_key(),
      .SchedulerCert = task.scheduler_cert(),
      .SchedulerKey = task.scheduler_key(),
      .ProxyCert = task.proxy_cert(),
      .ProxyKey = task.proxy_key(),
      .AdminCert = task.admin_cert(),
      .AdminKey = task.admin_key(),
      .KubeletClientCert = task.kubelet_client_cert(),
      .KubeletClientKey = task.kubelet_client_key(),
      .FrontProxyCACert = task.front_proxy_ca_cert(),
      .FrontProxyCAKey = task.front_proxy_ca_key(),
      .FrontProxyClientCert = task.front_proxy_client_cert(),
      .FrontProxyClientKey = task.front_proxy_client_key(),
      .EtcdCACert = task.etcd_ca_cert(),
      .EtcdCAKey = task.etcd_ca_key(),
      .EtcdPeerCert = task.etcd_peer_cert(),
      .EtcdPeerKey = task.etcd_peer_key(),
      .EtcdServerCert = task.etcd_server_cert(),
      .EtcdServerKey = task.etcd_server_key(),
      .EtcdHealthcheckCert = task.etcd_healthcheck_cert(),
      .EtcdHealthcheckKey = task.etcd_healthcheck_key(),
      .EtcdAPIClientCert = task.etcd_api_client_cert(),
      .EtcdAPIClientKey = task.etcd_api_client_key(),
      .CiliumCACert = task.cilium_ca_cert(),
      .CiliumCAKey = task.cilium_ca_key(),
      .CiliumHubbleBaseCert = task.cilium_hubble_base_cert(),
      .CiliumHubbleBaseKey = task.cilium_hubble_base_key(),
      .CiliumHubbleRelayCert = task.cilium_hubble_relay_cert(),
      .CiliumHubbleRelayKey = task.cilium_hubble_relay_key(),
      .MtlsClusterCACert = task.mtls_cluster_ca_cert(),
      .MtlsClusterCAKey = task.mtls_cluster_ca_key(),
      .MtlsServerMastersCert = task.mtls_server_masters_cert(),
      .MtlsServerMastersKey = task.mtls_server_masters_key(),
      .MtlsClientMastersCert = task.mtls_client_masters_cert(),
      .MtlsClientMastersKey = task.mtls_client_masters_key(),
      .MtlsAPIHostsCACert = task.mtls_api_hosts_ca_cert(),
      .ServiceAccountPrivateKey = task.service_account_private_key(),
  };
}

}  // namespace kestrune::grpc
