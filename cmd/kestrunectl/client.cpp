/*
 * Opens a gRPC channel to the daemon and makes one call on it, a health check or a delivery.
 * Health and Deliver pass a lambda to withConnection, which fixes one deadline, has `connect`
 * build the channel and wait until it is ready, and then runs the lambda with a context bound by
 * that deadline. Connecting before the call is what keeps an unreachable daemon (kExitConnect)
 * apart from a failed call (kExitRPC). NewChannel picks clear text or TLS and reads the PEM files,
 * and its errors end as kExitUsage.
 */
#include "cmd/kestrunectl/client.h"

#include <arpa/inet.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include <array>
#include <string_view>

#include "grpc/health/v1/health.grpc.pb.h"
#include "lib/pkg/file/file.h"
#include "pkg/kestrune/kestrune.grpc.pb.h"

namespace kestrune::ctl {
namespace {

using Clock = std::chrono::system_clock;

std::string_view codeName(::grpc::StatusCode code) {
  // Indexed by the numeric code.
  // clang-format off
  static constexpr std::array<std::string_view, 17> kNames = {
      "OK", "CANCELLED", "UNKNOWN", "INVALID_ARGUMENT", "DEADLINE_EXCEEDED", "NOT_FOUND",
      "ALREADY_EXISTS", "PERMISSION_DENIED", "RESOURCE_EXHAUSTED", "FAILED_PRECONDITION",
      "ABORTED", "OUT_OF_RANGE", "UNIMPLEMENTED", "INTERNAL", "UNAVAILABLE", "DATA_LOSS",
      "UNAUTHENTICATED"};
  // clang-format on
  auto index = static_cast<size_t>(code);
  // The names must stay in numeric order, as 14 has to give UNAVAILABLE. A code past 16 falls back
  // to UNKNOWN, and so does a negative one, which the cast to size_t turns into a huge index.
  return index < kNames.size() ? kNames[index] : "UNKNOWN";
}

std::string describe(const ::grpc::Status& status) {
  return fmt::format("{}: {}", codeName(status.error_code()), status.error_message());
}

// Waits until the channel is connected. Gives up at the deadline, or at once
// when a connection attempt fails (refused, or a failed TLS handshake).
bool waitForConnected(::grpc::Channel& channel, Clock::time_point deadline) {
  for (;;) {
    // A new channel is idle until something asks it to connect. No call has been made yet, so
    // without `true` the loop would sit in the idle state until the deadline.
    grpc_connectivity_state state = channel.GetState(/*try_to_connect=*/true);
    if (state == GRPC_CHANNEL_READY) return true;
    // gRPC would retry after a transient failure; stopping here reports a refused connection
    // without using up the timeout.
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) return false;
    // False means that the deadline passed. After a change the loop reads the state again, since
    // the new one may be just another step, such as idle to connecting.
    if (!channel.WaitForStateChange(state, deadline)) return false;
  }
}

// A channel connected within the deadline, or the exit status after a
// failure reported on `err`.
std::expected<std::shared_ptr<::grpc::Channel>, int> connect(const ConnectOpts& opts,
                                                             Clock::time_point deadline,
                                                             std::ostream& err) {
  auto channel = NewChannel(opts);
  if (!channel) {
    err << "error: " << channel.error().message() << '\n';
    return std::unexpected(kExitUsage);
  }
  if (!waitForConnected(**channel, deadline)) {
    err << fmt::format("error: cannot connect to {} within {}ms\n", opts.Addr,
                       opts.Timeout.count());
    return std::unexpected(kExitConnect);
  }
  return *channel;
}

// Connects as `connect` does, then runs `call` with the channel and a client
// context bound by the same deadline (opts.Timeout from now). Returns the exit
// status of a failed connection, or what `call` returns.
template <typename Call>
int withConnection(const ConnectOpts& opts, std::ostream& err, Call call) {
  // A point in time, not a length, so that connecting and the call share one budget: with a
  // timeout of 1000ms and 300ms spent on connecting, the call has 700ms left.
  const auto deadline = Clock::now() + opts.Timeout;
  auto channel = connect(opts, deadline, err);
  if (!channel) return channel.error();
  ::grpc::ClientContext context;
  context.set_deadline(deadline);
  return call(*channel, context);
}

// The host part of "HOST:PORT", without the brackets of an IPv6 host.
std::string_view hostOf(std::string_view addr) {
  // "[::1]:63200" has its closing bracket at index 4, which gives substr(1, 3), "::1". An unclosed
  // bracket returns the text unchanged, and that parses as no address.
  if (addr.starts_with('[')) {
    const size_t close = addr.find(']');
    return close == std::string_view::npos ? addr : addr.substr(1, close - 1);
  }
  // Cuts at the last colon; without a colon rfind gives npos and the whole text is the host. An
  // IPv6 address without brackets loses its last group here: "::1" becomes ":" and so does not
  // count as loopback.
  return addr.substr(0, addr.rfind(':'));
}

}  // namespace

bool UsesTLS(const ConnectOpts& opts) {
  return !opts.CAFile.empty() || !opts.CertFile.empty() || !opts.KeyFile.empty();
}

bool IsLoopbackAddr(std::string_view addr) {
  // inet_pton needs a null-terminated string, which a string_view does not promise.
  const std::string host(hostOf(addr));
  if (host == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

errors::Result<std::shared_ptr<::grpc::Channel>> NewChannel(const ConnectOpts& opts) {
  ::grpc::ChannelArguments args;
  // ServerName does not count for UsesTLS, so on its own it leaves the channel in clear text and
  // has no effect.
  if (!UsesTLS(opts)) {
    return ::grpc::CreateCustomChannel(opts.Addr, ::grpc::InsecureChannelCredentials(), args);
  }
  if (opts.CertFile.empty() != opts.KeyFile.empty()) {
    return std::unexpected(errors::Error("--cert and --key go together"));
  }
  ::grpc::SslCredentialsOptions ssl;
  // Without a CAFile pem_root_certs stays empty, and gRPC then verifies the server against its
  // default roots.
  if (!opts.CAFile.empty()) {
    auto ca = lib::file::ReadFile(opts.CAFile);
    if (!ca) return std::unexpected(ca.error());
    ssl.pem_root_certs = std::move(*ca);
  }
  if (!opts.CertFile.empty()) {
    auto cert = lib::file::ReadFile(opts.CertFile);
    if (!cert) return std::unexpected(cert.error());
    auto key = lib::file::ReadFile(opts.KeyFile);
    if (!key) return std::unexpected(key.error());
    ssl.pem_cert_chain = std::move(*cert);
    ssl.pem_private_key = std::move(*key);
  }
  // Changes the name expected in the server's certificate, not the address that is dialled, which
  // helps when Addr is an IP address that the certificate does not list.
  if (!opts.ServerName.empty()) args.SetSslTargetNameOverride(opts.ServerName);
  return ::grpc::CreateCustomChannel(opts.Addr, ::grpc::SslCredentials(ssl), args);
}

int Health(const ConnectOpts& opts, const std::string& service, std::ostream& out,
           std::ostream& err) {
  return withConnection(opts, err, [&](const auto& channel, ::grpc::ClientContext& context) {
    ::grpc::health::v1::HealthCheckRequest request;
    request.set_service(service);
    ::grpc::health::v1::HealthCheckResponse response;
    auto stub = ::grpc::health::v1::Health::NewStub(channel);
    ::grpc::Status status = stub->Check(&context, request, &response);
    if (!status.ok()) {
      err << "error: health rpc failed: " << describe(status) << '\n';
      return kExitRPC;
    }
    const std::string& name =
        ::grpc::health::v1::HealthCheckResponse::ServingStatus_Name(response.status());
    // The call itself succeeded here, so a status other than SERVING gets its own exit status,
    // apart from kExitRPC.
    if (response.status() != ::grpc::health::v1::HealthCheckResponse::SERVING) {
      err << fmt::format("service unhealthy (responded with {})\n", name);
      return kExitUnsuccessful;
    }
    out << "status: " << name << '\n';
    return kExitOK;
  });
}

int Deliver(const ConnectOpts& opts, const MasterPKITask& task, std::ostream& out,
            std::ostream& err) {
  return withConnection(opts, err, [&](const auto& channel, ::grpc::ClientContext& context) {
    MasterPKIResponse response;
    auto stub = Kestrune::NewStub(channel);
    ::grpc::Status status = stub->MasterPKICall(&context, task, &response);
    if (!status.ok()) {
      err << "error: delivery failed: " << describe(status) << '\n';
      return kExitRPC;
    }
    out << "task_id: " << response.task_id() << '\n'
        << "code: " << response.code() << '\n'
        << "message: " << response.message() << '\n';
    // A nonzero code is still an answer: its three lines go to `out` as on success, and the exit
    // status alone tells the difference.
    return response.code() == 0 ? kExitOK : kExitUnsuccessful;
  });
}

}  // namespace kestrune::ctl
