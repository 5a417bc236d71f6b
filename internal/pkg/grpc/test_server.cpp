/*
 * Runs a KestruneServer on a loopback port and lets a test stop one call after its request has
 * arrived and before its handler runs. The test thread and the interceptor meet in the CancelGate:
 * the test arms it, the interceptor takes the arming, counts the arrival and waits for release,
 * then records what the handler sends. Arm the gate before the call starts, and release it only
 * after the cancellation or deadline has taken effect. Log checks read the server's own log file.
 */
#include "internal/pkg/grpc/test_server.h"

#include <grpcpp/impl/client_unary_call.h>
#include <grpcpp/impl/rpc_method.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <thread>

#include "testing/private_tree.h"

namespace kestrune::grpc::testing {
namespace {

using namespace std::chrono_literals;

// Holds a call at its received message when the gate is armed.
class GateInterceptor final : public ::grpc::experimental::Interceptor {
 public:
  explicit GateInterceptor(CancelGate* gate) : gate_(gate) {}

  // One batch can carry several hook points, so each is queried on its own. The two sending checks
  // act only in later batches of a call already held. Each path must end in exactly one Proceed,
  // or the call stalls.
  void Intercept(::grpc::experimental::InterceptorBatchMethods* methods) override {
    using ::grpc::experimental::InterceptionHookPoints;
    if (held_ && methods->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_MESSAGE)) {
      ::grpc::ByteBuffer* buffer = methods->GetSerializedSendMessage();
      // The message may be split over several slices, so they are joined in order.
      std::vector<::grpc::Slice> slices;
      if (buffer != nullptr && buffer->Dump(&slices).ok()) {
        for (const ::grpc::Slice& slice : slices) response_.append(slice.begin(), slice.end());
      }
    }
    // Checked after the message, so that response_ is already filled when one batch carries both
    // message and status.
    if (held_ && methods->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_STATUS)) {
      gate_->Record(response_, methods->GetSendStatus());
    }
    // TakeArmed comes last because it uses up the arming: other hook points must not consume it,
    // and of several concurrent calls just one gets true.
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::POST_RECV_MESSAGE) &&
        gate_->TakeArmed()) {
      // Set before the thread starts, since its Proceed leads on to the sending hooks that read
      // this flag.
      held_ = true;
      gate_->Arrive();
      // Held on a thread of its own: the handlers run on gRPC's threads,
      // which must stay free to take the client's cancellation meanwhile.
      std::thread([this, methods] {
        Eventually([this] { return gate_->released(); });
        methods->Proceed();
      }).detach();
      // No Proceed here: the detached thread makes that call.
      return;
    }
    methods->Proceed();
  }

 private:
  CancelGate* gate_;
  bool held_ = false;
  std::string response_;
};

class GateFactory final : public ::grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  explicit GateFactory(CancelGate* gate) : gate_(gate) {}
  ::grpc::experimental::Interceptor* CreateServerInterceptor(
      ::grpc::experimental::ServerRpcInfo* /*info*/) override {
    // gRPC takes ownership and uses one interceptor per call, so held_ and response_ belong to a
    // single call.
    return new GateInterceptor(gate_);
  }

 private:
  CancelGate* gate_;
};

// Finds the string value of `key` in a JSON line, or returns an empty string. The pattern takes a
// backslash together with the character after it, so an escaped quote does not end the value:
// "msg":"a \"b\"" gives a "b". The key goes into the pattern as it is, so it must hold no regex
// metacharacters.
std::string Member(const std::string& line, const std::string& key) {
  const std::regex pattern("\"" + key + "\":\"((?:[^\"\\\\]|\\\\.)*)\"");
  std::smatch match;
  if (!std::regex_search(line, match, pattern)) return {};
  std::string value;
  const std::string escaped = match[1].str();
  for (size_t i = 0; i < escaped.size(); ++i) {
    if (escaped[i] == '\\' && i + 1 < escaped.size()) ++i;
    value += escaped[i];
  }
  return value;
}

log::Logger NewLogger(const std::string& path) {
  auto logger = log::InitLogger({.File = path, .Debug = true});
  if (!logger) {
    ADD_FAILURE() << logger.error().message();
    std::abort();
  }
  return *logger;
}

}  // namespace

// The flag and both values change under one lock, so whoever sees sent() return true then reads
// the matching response and status.
void CancelGate::Record(std::string response, ::grpc::Status status) {
  const std::lock_guard lock(mu_);
  sent_ = true;
  response_ = std::move(response);
  status_ = std::move(status);
}

bool CancelGate::sent() const {
  const std::lock_guard lock(mu_);
  return sent_;
}

std::string CancelGate::response() const {
  const std::lock_guard lock(mu_);
  return response_;
}

::grpc::Status CancelGate::status() const {
  const std::lock_guard lock(mu_);
  return status_;
}

const kestrune::testing::FakeSystemctl& Systemctl() {
  // Built on first use and never deleted, so the reference stays valid until the process ends.
  static const auto* fake =
      new kestrune::testing::FakeSystemctl(kestrune::testing::ScratchDir() + "/systemctl");
  return *fake;
}

namespace {
// Puts the fake on PATH before any test (and so any gRPC thread) starts.
const auto* const kSystemctlEnvironment = ::testing::AddGlobalTestEnvironment([] {
  struct Setup : ::testing::Environment {
    void SetUp() override { Systemctl(); }
  };
  // GoogleTest takes ownership of the environment.
  return new Setup;
}());
}  // namespace

TestServer::TestServer(Accounting accounting) {
  // Numbers the log files from 1, so servers in one process never share a file.
  static std::atomic<int> counter{0};
  log_path_ = kestrune::testing::ScratchDir() + "/kestrune-" + std::to_string(++counter) + ".log";
  service_ = NewKestruneServer(NewLogger(log_path_), accounting);

  int port = 0;
  ::grpc::ServerBuilder builder;
  // Port 0 lets the system pick a free port, which BuildAndStart writes into `port`; it stays 0 if
  // binding fails.
  builder.AddListeningPort("127.0.0.1:0", ::grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(service_->HealthService());
  builder.RegisterService(service_->KestruneService());
  std::vector<std::unique_ptr<::grpc::experimental::ServerInterceptorFactoryInterface>>
      interceptors;
  // The factory keeps a plain pointer to gate_, which is declared before server_ and so destroyed
  // after it.
  interceptors.push_back(std::make_unique<GateFactory>(&gate_));
  builder.experimental().SetInterceptorCreators(std::move(interceptors));
  server_ = builder.BuildAndStart();
  if (server_ == nullptr || port == 0) {
    ADD_FAILURE() << "server did not start";
    std::abort();
  }

  channel_ = ::grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                   ::grpc::InsecureChannelCredentials());
  // Both stubs share one channel, which CancelHeldCall relies on for its barrier call.
  kestrune_ = ::kestrune::Kestrune::NewStub(channel_);
  health_ = ::grpc::health::v1::Health::NewStub(channel_);
}

::grpc::Status TestServer::RawCall(const std::string& method, const std::string& request) const {
  const ::grpc::internal::RpcMethod rpc(method.c_str(), ::grpc::internal::RpcMethod::NORMAL_RPC);
  ::grpc::ClientContext context;
  ::grpc::Slice slice(request);
  // The bytes are sent without protobuf encoding, so a test can send a request that does not
  // parse.
  const ::grpc::ByteBuffer request_buffer(&slice, 1);
  ::grpc::ByteBuffer response;
  return ::grpc::internal::BlockingUnaryCall<::grpc::ByteBuffer, ::grpc::ByteBuffer>(
      channel_.get(), rpc, &context, request_buffer, &response);
}

// Calls still running after ten seconds are cancelled, so a stuck one does not block shutdown
// without limit.
TestServer::~TestServer() { server_->Shutdown(std::chrono::system_clock::now() + 10s); }

std::vector<LogLine> TestServer::Log() const {
  std::vector<LogLine> lines;
  std::ifstream in(log_path_);
  for (std::string line; std::getline(in, line);) {
    lines.push_back({line, Member(line, "level"), Member(line, "msg"), Member(line, "error")});
  }
  return lines;
}

void TestServer::CancelHeldCall(::grpc::ClientContext* context, std::thread* call) {
  // arrived() only counts up, so this fits the first call held by a server.
  if (!Eventually([&] { return gate_.arrived() == 1; })) {
    ADD_FAILURE() << "the call never reached the server";
  }
  context->TryCancel();
  // Joined first, so the client call is over and no longer uses `context`.
  call->join();
  // A later call on the same connection reaches the server after the
  // cancellation, so the server has seen it by the time this one returns.
  ::grpc::ClientContext barrier;
  ::grpc::health::v1::HealthCheckResponse response;
  // The barrier passes the same interceptor without being held, as the held call has used up the
  // arming.
  const ::grpc::Status status = health_->Check(&barrier, {}, &response);
  if (!status.ok()) ADD_FAILURE() << "barrier call: " << status.error_message();
  // The transport marks the held call cancelled on a thread of its own, which
  // can lag behind the barrier's answer on a loaded machine: give it a moment.
  std::this_thread::sleep_for(200ms);
  gate_.Release();
  if (!Eventually([&] { return gate_.sent(); })) ADD_FAILURE() << "the held call never answered";
}

void TestServer::ReleaseAfterDeadline() {
  // The server cancels the call at its deadline; give its timer time to fire.
  std::this_thread::sleep_for(200ms);
  gate_.Release();
  if (!Eventually([&] { return gate_.sent(); })) ADD_FAILURE() << "the held call never answered";
}

// Rereads the whole file on each try and needs an exact match; false means the wait ran out.
bool TestServer::WaitForLog(const std::string& msg) const {
  return Eventually([&] {
    for (const LogLine& line : Log()) {
      if (line.msg == msg) return true;
    }
    return false;
  });
}

}  // namespace kestrune::grpc::testing
