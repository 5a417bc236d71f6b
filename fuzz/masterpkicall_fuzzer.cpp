// Fuzzes a whole MasterPKICall: the input is the raw request body that a peer
// sends, handed to a real gRPC server (in process) whose handler writes the
// tree under a private /etc/kubernetes. Every call must be answered OK with
// the written-tree response, INTERNAL for bytes that are not a request, or
// UNKNOWN with the writer's error; no temporary file may stay behind, and
// every file that the call changed must hold one document of that request.
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/client_unary_call.h>
#include <openssl/crypto.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "fuzz/check.h"
#include "internal/pkg/grpc/server.h"
#include "log/pkg/log/log.h"
#include "pkg/kestrune/kestrune.pb.h"
#include "testing/fake_systemctl/fake_systemctl.h"
#include "testing/private_tree.h"

namespace {

using namespace kestrune;

constexpr char kMethod[] = "/kestrune.Kestrune/MasterPKICall";

struct Fixture {
  std::unique_ptr<testing::FakeSystemctl> systemctl;
  std::unique_ptr<kestrune::grpc::KestruneServer> service;
  std::unique_ptr<::grpc::Server> server;
  std::shared_ptr<::grpc::Channel> channel;
};

Fixture& fixture() {
  static Fixture fixture;
  return fixture;
}

// The documents of `task`, as the files may hold them.
std::set<std::string> documents(const MasterPKITask& task) {
  std::set<std::string> docs;
  const auto* descriptor = task.GetDescriptor();
  const auto* reflection = task.GetReflection();
  for (int i = 0; i < descriptor->field_count(); ++i) {
    const auto* field = descriptor->field(i);
    if (field->type() == google::protobuf::FieldDescriptor::TYPE_BYTES) {
      docs.insert(reflection->GetString(task, field));
    }
  }
  return docs;
}

// Files that the writer derives instead of copying a delivered document.
bool isDerived(const std::string& path) {
  return path.ends_with("/sa.pub") || path.ends_with("/mtls-ca-bundle.crt");
}

::grpc::Status rawCall(const std::string& request, std::string* response) {
  const ::grpc::internal::RpcMethod rpc(kMethod, ::grpc::internal::RpcMethod::NORMAL_RPC);
  ::grpc::ClientContext context;
  ::grpc::Slice slice(request);
  const ::grpc::ByteBuffer request_buffer(&slice, 1);
  ::grpc::ByteBuffer response_buffer;
  const auto status = ::grpc::internal::BlockingUnaryCall<::grpc::ByteBuffer, ::grpc::ByteBuffer>(
      fixture().channel.get(), rpc, &context, request_buffer, &response_buffer);
  std::vector<::grpc::Slice> slices;
  if (status.ok()) {
    fuzz::Check(response_buffer.Dump(&slices).ok(), "response bytes");
    for (const auto& s : slices)
      response->append(reinterpret_cast<const char*>(s.begin()), s.size());
  }
  return status;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  testing::EnterPrivateKubernetesTree();
  // OpenSSL set up lazily on an RPC thread that later ends keeps that
  // thread's error state for good, which LeakSanitizer reports at exit.
  OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
  google::protobuf::SetLogHandler(nullptr);  // malformed requests are expected here
  Fixture& f = fixture();
  f.systemctl = std::make_unique<testing::FakeSystemctl>(testing::ScratchDir() + "/systemctl");
  auto logger = log::InitLogger({.File = "/dev/null", .Debug = true});
  fuzz::Check(logger.has_value(), "logger builds");
  f.service = kestrune::grpc::NewKestruneServer(*logger);
  ::grpc::ServerBuilder builder;
  builder.SetMaxReceiveMessageSize(4 << 20);
  builder.RegisterService(f.service->HealthService());
  builder.RegisterService(f.service->KestruneService());
  f.server = builder.BuildAndStart();
  fuzz::Check(f.server != nullptr, "server starts");
  f.channel = f.server->InProcessChannel(::grpc::ChannelArguments());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string request(reinterpret_cast<const char*>(data), size);
  const auto before = testing::SnapshotKubernetesTree();

  std::string response_bytes;
  const ::grpc::Status status = rawCall(request, &response_bytes);

  MasterPKITask task;
  const bool parses = task.ParseFromString(request);
  if (status.ok()) {
    fuzz::Check(parses, "only a request that parses is answered");
    MasterPKIResponse response;
    fuzz::Check(response.ParseFromString(response_bytes), "the response parses");
    fuzz::Check(response.code() == 0 && response.message() == "PKI tree is successfully written" &&
                    response.task_id() == task.task_id(),
                "a written tree is answered code 0 with the task id");
  } else if (status.error_code() == ::grpc::StatusCode::INTERNAL) {
    fuzz::Check(!parses, "INTERNAL only for a request that does not parse");
  } else {
    fuzz::Check(status.error_code() == ::grpc::StatusCode::UNKNOWN && parses,
                "a request that parses fails only with the writer's error, UNKNOWN");
    fuzz::Check(status.error_message().starts_with("unable to write PKI tree on the filesystem: "),
                "the writer's error text: " + status.error_message());
  }

  const auto after = testing::SnapshotKubernetesTree();
  const auto delivered = parses ? documents(task) : std::set<std::string>{};
  for (const auto& [path, contents] : after) {
    fuzz::Check(path.find(".tmp-") == std::string::npos, "no temporary file is left: " + path);
    const auto old = before.find(path);
    if (old != before.end() && old->second == contents) continue;
    fuzz::Check(!contents.empty(), "a written file is not empty: " + path);
    if (!isDerived(path)) {
      fuzz::Check(delivered.contains(contents),
                  "a changed file holds a delivered document: " + path);
    }
  }
  for (const auto& [path, contents] : before) {
    fuzz::Check(after.contains(path), "no file disappears: " + path);
  }
  return 0;
}
