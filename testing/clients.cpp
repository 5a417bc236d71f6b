/*
 * Builds gRPC credentials and channels for tests and makes blocking unary calls over them, each
 * with a context of its own that carries a deadline. DialMTLS joins the two building steps,
 * TLSCredentials and Dial, and Serving reduces the result of Check to one bool. Deliver goes
 * through the generated stub, while RawCall goes below it and exchanges plain bytes.
 * RefusedClients returns credentials only, so the caller still has to dial with them.
 */
#include "testing/clients.h"

#include <grpcpp/impl/codegen/client_unary_call.h>

#include "grpc/health/v1/health.grpc.pb.h"

namespace kestrune::testing {
namespace {

::grpc::ClientContext* withDeadline(::grpc::ClientContext& context,
                                    std::chrono::milliseconds timeout) {
  // The deadline is a point in time, so this must run right before the call: the timeout counts
  // from here.
  context.set_deadline(std::chrono::system_clock::now() + timeout);
  return &context;
}

}  // namespace

std::shared_ptr<::grpc::ChannelCredentials> TLSCredentials(const MTLSIdentity& identity) {
  ::grpc::SslCredentialsOptions options;
  options.pem_root_certs = identity.roots_pem;
  options.pem_cert_chain = identity.cert_pem;
  options.pem_private_key = identity.key_pem;
  return ::grpc::SslCredentials(options);
}

std::shared_ptr<::grpc::Channel> Dial(
    const std::string& address, const std::shared_ptr<::grpc::ChannelCredentials>& credentials) {
  ::grpc::ChannelArguments args;
  // A channel of its own: gRPC would otherwise share one connection between
  // channels with equal arguments.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  // -1 lifts the limit; gRPC otherwise refuses received messages above 4 MB.
  args.SetMaxReceiveMessageSize(-1);
  args.SetMaxSendMessageSize(-1);
  return ::grpc::CreateCustomChannel(address, credentials, args);
}

std::shared_ptr<::grpc::Channel> DialMTLS(const std::string& address,
                                          const MTLSIdentity& identity) {
  const std::string port = address.substr(address.rfind(':') + 1);
  return Dial("localhost:" + port, TLSCredentials(identity));
}

CheckResult Check(const std::shared_ptr<::grpc::Channel>& channel,
                  std::chrono::milliseconds timeout) {
  const auto stub = ::grpc::health::v1::Health::NewStub(channel);
  ::grpc::ClientContext context;
  ::grpc::health::v1::HealthCheckRequest request;
  ::grpc::health::v1::HealthCheckResponse response;
  CheckResult result;
  result.status = stub->Check(withDeadline(context, timeout), request, &response);
  // After a failed call the response still holds its default, which is not SERVING, so this stays
  // false.
  result.serving = response.status() == ::grpc::health::v1::HealthCheckResponse::SERVING;
  return result;
}

bool Serving(const std::shared_ptr<::grpc::Channel>& channel, std::chrono::milliseconds timeout) {
  const CheckResult result = Check(channel, timeout);
  return result.status.ok() && result.serving;
}

::grpc::Status Deliver(const std::shared_ptr<::grpc::Channel>& channel, const MasterPKITask& task,
                       MasterPKIResponse* response, std::chrono::milliseconds timeout) {
  const auto stub = Kestrune::NewStub(channel);
  ::grpc::ClientContext context;
  MasterPKIResponse ignored;
  return stub->MasterPKICall(withDeadline(context, timeout), task,
                             response != nullptr ? response : &ignored);
}

::grpc::Status RawCall(const std::shared_ptr<::grpc::Channel>& channel, const std::string& method,
                       const std::string& request, std::string* response,
                       std::chrono::milliseconds timeout) {
  // RpcMethod keeps the pointer, not a copy, so `method` must outlive the call. It is the full
  // path, such as "/grpc.health.v1.Health/Check".
  const ::grpc::internal::RpcMethod rpc(method.c_str(), ::grpc::internal::RpcMethod::NORMAL_RPC);
  ::grpc::ClientContext context;
  ::grpc::Slice slice(request);
  // The bytes go out as they are, without protobuf encoding, so the body need not be a valid
  // message.
  const ::grpc::ByteBuffer request_buffer(&slice, 1);
  ::grpc::ByteBuffer response_buffer;
  const auto status = ::grpc::internal::BlockingUnaryCall<::grpc::ByteBuffer, ::grpc::ByteBuffer>(
      channel.get(), rpc, withDeadline(context, timeout), request_buffer, &response_buffer);
  // The body is appended to what `response` already holds, and a failed call leaves it untouched.
  if (status.ok() && response != nullptr) {
    std::vector<::grpc::Slice> slices;
    (void)response_buffer.Dump(&slices);
    // A body may arrive in several slices, which are joined in order.
    for (const auto& s : slices) {
      response->append(reinterpret_cast<const char*>(s.begin()), s.size());
    }
  }
  return status;
}

std::vector<RefusedClient> RefusedClients(const KeyPair& ca, std::string_view ca_cn) {
  // A client certificate of `issuer`, or one only for servers.
  const auto leaf = [](const KeyPair& issuer, bool client_auth) {
    return NewLeaf("mtls-client-masters", issuer, client_auth, /*server_auth=*/!client_auth);
  };
  const auto showing = [&](const KeyPair& client) {
    // Trusting `ca` lets the client accept the server's certificate, so that what fails is the
    // client's own.
    return TLSCredentials({ca.cert_pem, client.cert_pem, client.key_pem});
  };
  // The CA of the same name matches `ca` by issuer name but has another key, so only a check of
  // the signature tells them apart.
  return {
      {"client without a certificate", TLSCredentials({.roots_pem = ca.cert_pem})},
      {"client of an unrelated CA", showing(leaf(NewCA("unrelated-ca"), true))},
      {"client of an unrelated CA of the same name", showing(leaf(NewCA(ca_cn), true))},
      {"certificate only for servers", showing(leaf(ca, false))},
      {"clear text", ::grpc::InsecureChannelCredentials()},
  };
}

}  // namespace kestrune::testing
