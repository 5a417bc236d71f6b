// kestrunectl against an in-process fake daemon (clear text and mutual TLS),
// and the reading of a tree directory.
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "cmd/kestrunectl/client.h"
#include "cmd/kestrunectl/ctl.h"
#include "cmd/kestrunectl/ctl_testing.h"
#include "cmd/kestrunectl/status.h"
#include "cmd/kestrunectl/tree.h"
#include "grpc/health/v1/health.grpc.pb.h"
#include "internal/pkg/file/layout.h"
#include "pkg/kestrune/kestrune.grpc.pb.h"
#include "testing/daemon.h"
#include "testing/files.h"
#include "testing/private_tree.h"
#include "testing/testpki.h"
#include "testing/testpki_tree.h"

namespace kestrune::ctl {
namespace {

namespace fs = std::filesystem;
namespace health = ::grpc::health::v1;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// What the fake daemon answers; set by each test before the call.
struct Behaviour {
  ::grpc::Status status = ::grpc::Status::OK;
  // Sent together with status, but gRPC drops the response message when the status is an error, so
  // this value counts only while status is OK.
  health::HealthCheckResponse::ServingStatus serving = health::HealthCheckResponse::SERVING;
  // Read only when status is OK: a failing status ends the call before any answer is filled in. A
  // code other than 0 is thus a successful RPC that reports an unsuccessful delivery.
  uint32_t code = 0;
  // Honoured by the health service alone; a delivery is answered at once whatever is set here.
  std::chrono::milliseconds delay{0};
};

// Answers health checks from the shared Behaviour and records the service name asked for. It owns
// none of its state: the three references point into the FakeDaemon that holds it, so it must not
// outlive that object.
class FakeHealth final : public health::Health::Service {
 public:
  explicit FakeHealth(const Behaviour& b, std::mutex& mu, std::optional<std::string>& service)
      : b_(b), mu_(mu), service_(service) {}
  ::grpc::Status Check(::grpc::ServerContext*, const health::HealthCheckRequest* request,
                       health::HealthCheckResponse* response) override {
    // Sleeps before taking the lock, so a test that reads the recorded service meanwhile is not
    // held up for the whole delay.
    std::this_thread::sleep_for(b_.delay);
    std::lock_guard lock(mu_);
    service_ = request->service();
    response->set_status(b_.serving);
    // The request is recorded by now, so a call that ends in an error still shows what was asked.
    return b_.status;
  }

 private:
  // A reference, not a copy: what a test assigns to FakeDaemon::behaviour holds for the next call
  // without restarting the server.
  const Behaviour& b_;
  std::mutex& mu_;
  std::optional<std::string>& service_;
};

// Answers deliveries and keeps the last task received, so that a test can compare what came over
// the wire with the files it wrote. It borrows its state from FakeDaemon in the same way as
// FakeHealth.
class FakeKestrune final : public Kestrune::Service {
 public:
  explicit FakeKestrune(const Behaviour& b, std::mutex& mu, std::optional<MasterPKITask>& task)
      : b_(b), mu_(mu), task_(task) {}
  ::grpc::Status MasterPKICall(::grpc::ServerContext*, const MasterPKITask* request,
                               MasterPKIResponse* response) override {
    // gRPC runs handlers on its own threads while the test reads the task from another, hence the
    // lock here and in FakeDaemon::task().
    std::lock_guard lock(mu_);
    // Stored before the status is looked at, so a delivery answered with an error is recorded too.
    task_ = *request;
    if (!b_.status.ok()) return b_.status;
    response->set_task_id(request->task_id());
    response->set_code(b_.code);
    // Any code other than 0 gets the same cancellation text; code 1 in DeliverTest.Failures prints
    // it.
    response->set_message(b_.code == 0 ? "PKI tree is successfully written"
                                       : "client cancelled request");
    return ::grpc::Status::OK;
  }

 private:
  const Behaviour& b_;
  std::mutex& mu_;
  std::optional<MasterPKITask>& task_;
};

// Both services on 127.0.0.1 at a free port, clear text or mutual TLS.
class FakeDaemon {
 public:
  explicit FakeDaemon(
      std::shared_ptr<::grpc::ServerCredentials> creds = ::grpc::InsecureServerCredentials())
      : health_(behaviour, mu_, service_), kestrune_(behaviour, mu_, task_) {
    ::grpc::ServerBuilder builder;
    // Port 0 lets the system pick a free port. gRPC writes the chosen number here only once the
    // server is started, so addr_ has to be put together after BuildAndStart.
    int port = 0;
    builder.AddListeningPort("127.0.0.1:0", std::move(creds), &port);
    builder.RegisterService(&health_);
    builder.RegisterService(&kestrune_);
    server_ = builder.BuildAndStart();
    addr_ = "127.0.0.1:" + std::to_string(port);
  }
  // A deadline of now cancels calls still in progress instead of giving them time to finish, which
  // matters after a test whose client gave up on a slow answer.
  ~FakeDaemon() { server_->Shutdown(std::chrono::system_clock::now()); }

  const std::string& addr() const { return addr_; }
  // Returns a copy made under the lock, so the caller can inspect it while the server goes on
  // running. It is empty until the first delivery arrives, which is how a test tells that nothing
  // was sent.
  std::optional<MasterPKITask> task() {
    std::lock_guard lock(mu_);
    return task_;
  }
  std::optional<std::string> service() {
    std::lock_guard lock(mu_);
    return service_;
  }

  // Public so that tests can change it between calls. Assigning a whole Behaviour resets the
  // members not named to their defaults.
  Behaviour behaviour;

 private:
  // Guards task_ and service_, which the handlers write and the accessors read.
  std::mutex mu_;
  std::optional<MasterPKITask> task_;
  std::optional<std::string> service_;
  FakeHealth health_;
  FakeKestrune kestrune_;
  // Declared after the two services and so destroyed before them: a gRPC server uses its
  // registered services without owning them, and they must outlive it.
  std::unique_ptr<::grpc::Server> server_;
  std::string addr_;
};

// An address on which nothing listens.
std::string closedAddr() { return "127.0.0.1:" + std::to_string(testing::FreePort()); }

// A fresh directory under the test's scratch space.
fs::path newDir(std::string_view name) {
  // One counter for all names, so a repeated name still gets its own directory: "a", "b" and "a"
  // again from the start give a-1, b-2 and a-3. DeliverTest depends on this, asking for the same
  // name in every SetUp.
  static int n = 0;
  fs::path dir = fs::path(testing::ScratchDir()) / fmt::format("{}-{}", name, ++n);
  fs::create_directories(dir);
  return dir;
}

// The delivered files of the layout, each with its field of the task.
std::vector<std::pair<std::string, const google::protobuf::FieldDescriptor*>> deliveredFiles() {
  std::vector<std::pair<std::string, const google::protobuf::FieldDescriptor*>> files;
  for (const file::LayoutFile& file : file::LayoutFiles()) {
    // An entry without a field is not carried by the task, so there is no descriptor to look up
    // for it.
    if (file.field.empty()) continue;
    files.emplace_back(file.path,
                       MasterPKITask::descriptor()->FindFieldByName(std::string(file.field)));
  }
  return files;
}

// Driven by the layout table, so a file added there is covered without a change here.
TEST(ReadTaskTest, EachFileFillsItsFieldAndMissingOnesStayEmpty) {
  fs::path dir = newDir("tree");
  const auto files = deliveredFiles();
  // Writes every second file only. The even positions must then come back with their own contents
  // and the odd ones empty, which shows both that a missing file is no error and that no content
  // lands in a neighbouring field.
  for (size_t i = 0; i < files.size(); i += 2) {
    WriteFile(dir / files[i].first, fmt::format("contents of {}\n", files[i].first));
  }
  // These two have no field in the task. Their presence in the directory must not make the reading
  // fail.
  WriteFile(dir / "sa.pub", "derived by the daemon");
  WriteFile(dir / "mtls/mtls-ca-bundle.crt", "derived by the daemon");

  auto task = ReadTask(dir.string());
  ASSERT_TRUE(task) << task.error().message();
  for (size_t i = 0; i < files.size(); ++i) {
    // Reads the field through reflection, by its descriptor, so one loop can check them all
    // without naming their accessors.
    const std::string value = task->GetReflection()->GetString(*task, files[i].second);
    if (i % 2 == 0) {
      EXPECT_EQ(value, fmt::format("contents of {}\n", files[i].first));
    } else {
      EXPECT_THAT(value, IsEmpty()) << files[i].first;
    }
  }
  // The directory says nothing about these two; deliver fills them from its flags or defaults, so
  // ReadTask must leave them unset.
  EXPECT_THAT(task->task_id(), IsEmpty());
  EXPECT_FALSE(task->new_pki_tree());
}

// The test above takes its file and field pairs from the layout table. Here they are written out
// by hand, so a row of the table that pairs a file with the wrong field shows up.
TEST(ReadTaskTest, FilesWhoseNameDiffersFromTheirField) {
  fs::path dir = newDir("names");
  WriteFile(dir / "ca.crt", "root CA");
  WriteFile(dir / "sa.key", "service account");
  WriteFile(dir / "apiserver-kubelet-client.key", "kubelet client key");
  WriteFile(dir / "etcd/healthcheck-client.key", "health check key");
  WriteFile(dir / "mtls/mtls-api-hosts-ca.crt", "API hosts CA");
  auto task = ReadTask(dir.string());
  ASSERT_TRUE(task) << task.error().message();
  EXPECT_EQ(task->root_ca_cert(), "root CA");
  EXPECT_EQ(task->service_account_private_key(), "service account");
  EXPECT_EQ(task->kubelet_client_key(), "kubelet client key");
  EXPECT_EQ(task->etcd_healthcheck_key(), "health check key");
  EXPECT_EQ(task->mtls_api_hosts_ca_cert(), "API hosts CA");
}

// Each case spoils a directory in one way and expects the exact message, including the path at
// fault and the step that failed: stat, open or read.
TEST(ReadTaskTest, Failures) {
  // Used twice: as it is, for a directory without any known file, and as the parent of a path that
  // does not exist.
  fs::path empty = newDir("empty");
  fs::path plain_file = newDir("plain") / "file";
  WriteFile(plain_file, "x");
  fs::path dir_in_place = newDir("dir-in-place");
  // Creates a directory with the name of a key file, so the path exists but cannot be read as a
  // file.
  fs::create_directories(dir_in_place / "etcd/peer.key");
  fs::path etcd_is_file = newDir("etcd-is-file");
  // A good file beside the bad one: the error must come from etcd being a plain file, not from the
  // tree being empty. A missing file is tolerated, but a parent that is no directory is not.
  WriteFile(etcd_is_file / "apiserver.crt", "x");
  WriteFile(etcd_is_file / "etcd", "x");
  fs::path too_large = newDir("too-large");
  // One byte over the limit: 4194304 + 1 = 4194305 bytes.
  WriteFile(too_large / "admin.crt", std::string(kMaxTreeFileSize + 1, 'a'));

  struct Case {
    fs::path dir;
    std::string message;
  } cases[] = {
      {empty / "missing",
       fmt::format("stat {}: no such file or directory", (empty / "missing").string())},
      {plain_file, fmt::format("read {}: not a directory", plain_file.string())},
      {empty, fmt::format("no file of a PKI tree found in {}", empty.string())},
      {dir_in_place,
       fmt::format("read {}/etcd/peer.key: not a regular file", dir_in_place.string())},
      {etcd_is_file, fmt::format("open {}/etcd/ca.crt: not a directory", etcd_is_file.string())},
      {too_large, fmt::format("read {}/admin.crt: larger than 4194304 bytes", too_large.string())},
  };
  for (const auto& c : cases) {
    auto task = ReadTask(c.dir.string());
    // Must stop the test here, since there is no error to read from a result that succeeded.
    ASSERT_FALSE(task) << c.dir;
    EXPECT_EQ(task.error().message(), c.message);
  }
}

// The form of --timeout. A number without a unit means seconds, so "1.5" gives 1500 ms.
TEST(ParseDurationTest, Forms) {
  using std::chrono::milliseconds;
  EXPECT_EQ(ParseDuration("1s").value(), milliseconds(1000));
  EXPECT_EQ(ParseDuration("1.5").value(), milliseconds(1500));
  EXPECT_EQ(ParseDuration("250ms").value(), milliseconds(250));
  EXPECT_EQ(ParseDuration("2m").value(), milliseconds(120000));
  // Zero is refused, and so is 0.1ms, which is less than one whole millisecond. Hours are not a
  // unit here, although ParseWindow takes them.
  for (const char* bad : {"", "s", "1h", "-1s", "0", "0.1ms", "1 s", "nan", "1e9"}) {
    EXPECT_FALSE(ParseDuration(bad)) << bad;
  }
}

TEST(CommandLineTest, UsageErrorsExitOne) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {},
           {"bogus"},
           {"health", "--bogus"},
           {"deliver"},
           {"health", "--timeout", "soon"},
           {"health", "--cert", "/c.pem"},
       }) {
    // No server is started: each of these lines must be turned down with the usage code, not with
    // the one for a failed connection or call.
    EXPECT_EQ(RunCtl(args).exit_code, kExitUsage) << fmt::format("{}", fmt::join(args, " "));
  }
  // Help that was asked for is no error: it exits 0 and goes to standard output.
  RunResult help = RunCtl({"health", "--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_THAT(help.out, HasSubstr("--service"));
}

// Walks through the outcomes of a health call. An answer other than SERVING and a failed RPC have
// different exit codes, so a script can tell an unhealthy daemon from one that could not answer.
TEST(HealthTest, ExitCodes) {
  FakeDaemon daemon;
  struct Case {
    std::string name;
    Behaviour behaviour;
    int exit_code;
    std::string out;
    std::string err;
  } cases[] = {
      {"serving", {}, kExitOK, "status: SERVING\n", ""},
      {"not serving",
       {.serving = health::HealthCheckResponse::NOT_SERVING},
       kExitUnsuccessful,
       "",
       "service unhealthy (responded with NOT_SERVING)\n"},
      {"rpc error",
       {.status = ::grpc::Status(::grpc::StatusCode::UNIMPLEMENTED, "no health here")},
       kExitRPC,
       "",
       "error: health rpc failed: UNIMPLEMENTED: no health here\n"},
      {"slow", {.delay = std::chrono::milliseconds(1500)}, kExitRPC, "", "DEADLINE_EXCEEDED"},
  };
  for (const auto& c : cases) {
    // Takes effect at the next call through the reference the services hold. The slow case stands
    // last, so no later case changes the behaviour while its handler may still be asleep.
    daemon.behaviour = c.behaviour;
    // No --timeout is given, so the slow case runs against the default one, which has to be
    // shorter than the 1500 ms delay for DEADLINE_EXCEEDED to appear.
    RunResult r = RunCtl({"health", "--addr", daemon.addr(), "--service", "kestrune.Kestrune"});
    EXPECT_EQ(r.exit_code, c.exit_code) << c.name << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << c.name;
    // Only a part of the text is compared, because the slow case names just the status code and
    // leaves the rest of the message open.
    EXPECT_THAT(r.err, HasSubstr(c.err)) << c.name;
  }
  // Every case sends the same name, so the last one recorded will do, even if the handler of the
  // slow case has not stored its own yet.
  EXPECT_EQ(daemon.service(), "kestrune.Kestrune");
}

TEST(HealthTest, NoDaemonExitsTwoWithoutWaitingForTheTimeout) {
  std::string addr = closedAddr();
  auto start = std::chrono::steady_clock::now();
  RunResult r = RunCtl({"health", "--addr", addr, "--timeout", "20s"});
  EXPECT_EQ(r.exit_code, kExitConnect);
  EXPECT_THAT(r.err, HasSubstr("error: cannot connect to " + addr));
  // The bound lies below the 20s timeout: a client that waited for its deadline would take at
  // least 20 seconds and fail here, while a refused connection is reported long before.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
}

// A small tree and a fresh fake daemon for each test. GoogleTest builds a new fixture object every
// time, so no task is left over from an earlier test.
class DeliverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_ = newDir("deliver");
    // The three files cover different paths through ReadTask: a plain name, one whose field is
    // called something else, and one in a subdirectory.
    WriteFile(tree_ / "apiserver.crt", "API SERVER CERT");
    WriteFile(tree_ / "sa.key", "SA KEY");
    WriteFile(tree_ / "mtls/mtls-client-masters.key", "CLIENT KEY");
  }
  fs::path tree_;
  FakeDaemon daemon_;
};

TEST_F(DeliverTest, SendsTheTreeAndPrintsTheAnswer) {
  RunResult r = RunCtl({"deliver", "--addr", daemon_.addr(), "--from", tree_.string(), "--new-tree",
                        "--task-id", "task-7"});
  EXPECT_EQ(r.exit_code, kExitOK) << r.err;
  EXPECT_EQ(r.out, "task_id: task-7\ncode: 0\nmessage: PKI tree is successfully written\n");

  auto task = daemon_.task();
  ASSERT_TRUE(task);
  EXPECT_EQ(task->task_id(), "task-7");
  EXPECT_TRUE(task->new_pki_tree());
  EXPECT_EQ(task->api_server_cert(), "API SERVER CERT");
  EXPECT_EQ(task->service_account_private_key(), "SA KEY");
  EXPECT_EQ(task->mtls_client_masters_key(), "CLIENT KEY");
  // The tree has no apiserver.key. The delivery still goes out, with that field empty.
  EXPECT_THAT(task->api_server_key(), IsEmpty());
}

TEST_F(DeliverTest, DefaultsToAGeneratedTaskIDAndNoNewTree) {
  RunResult r = RunCtl({"deliver", "--addr", daemon_.addr(), "--from", tree_.string()});
  EXPECT_EQ(r.exit_code, kExitOK) << r.err;
  auto task = daemon_.task();
  ASSERT_TRUE(task);
  // The default ID is a fixed prefix and a time stamp: eight digits, T, six digits, Z.
  // MatchesRegex compares the whole string, so nothing may follow the Z.
  EXPECT_THAT(task->task_id(), ::testing::MatchesRegex("kestrunectl-[0-9]{8}T[0-9]{6}Z"));
  EXPECT_FALSE(task->new_pki_tree());
}

// Four ways to fail, each with its own exit code: the RPC returns an error, the daemon answers
// with a code other than 0, nothing listens, and the tree cannot be read.
TEST_F(DeliverTest, Failures) {
  daemon_.behaviour.status = ::grpc::Status(
      ::grpc::StatusCode::UNKNOWN,
      "unable to write PKI tree on the filesystem: error checking cert: unable to decode "
      "provided certificate");
  RunResult r = RunCtl({"deliver", "--addr", daemon_.addr(), "--from", tree_.string()});
  EXPECT_EQ(r.exit_code, kExitRPC);
  EXPECT_EQ(r.err,
            "error: delivery failed: UNKNOWN: unable to write PKI tree on the filesystem: error "
            "checking cert: unable to decode provided certificate\n");
  // Without an answer there is nothing to print, so scripts reading standard output see no half
  // result.
  EXPECT_THAT(r.out, IsEmpty());

  // Replaces the whole Behaviour, which also sets status back to OK. Setting code alone would
  // leave the error from above in force, and the code would never be sent.
  daemon_.behaviour = {.code = 1};
  r = RunCtl({"deliver", "--addr", daemon_.addr(), "--from", tree_.string(), "--task-id", "t"});
  EXPECT_EQ(r.exit_code, kExitUnsuccessful);
  // The RPC itself succeeded, so the answer is printed as for a good delivery, and only the exit
  // code marks the failure.
  EXPECT_EQ(r.out, "task_id: t\ncode: 1\nmessage: client cancelled request\n");

  r = RunCtl({"deliver", "--addr", closedAddr(), "--from", tree_.string()});
  EXPECT_EQ(r.exit_code, kExitConnect);

  // The daemon is reachable here, so the usage code comes from the missing directory alone.
  r = RunCtl({"deliver", "--addr", daemon_.addr(), "--from", (tree_ / "missing").string()});
  EXPECT_EQ(r.exit_code, kExitUsage);
  EXPECT_THAT(r.err, HasSubstr("no such file or directory"));
}

TEST(IsLoopbackAddrTest, Hosts) {
  for (const char* loopback :
       {"127.0.0.1:63200", "127.9.8.7:1", "localhost:63200", "[::1]:63200"}) {
    EXPECT_TRUE(IsLoopbackAddr(loopback)) << loopback;
  }
  for (const char* remote : {"10.0.0.1:63200", "0.0.0.0:63200", "[::]:63200", "master-1:63200",
                             "[::ffff:10.0.0.1]:1", "128.0.0.1:1", "localhost.example:1"}) {
    EXPECT_FALSE(IsLoopbackAddr(remote)) << remote;
  }
}

// Keys are not sent in clear text off this machine unless asked; the refusal
// comes before any connection is made.
TEST_F(DeliverTest, ClearTextToARemoteAddressNeedsInsecure) {
  RunResult r = RunCtl({"deliver", "--addr", "192.0.2.1:63200", "--from", tree_.string()});
  // The usage code, not kExitConnect, shows that the command stopped before trying the address.
  EXPECT_EQ(r.exit_code, kExitUsage);
  EXPECT_THAT(r.err, HasSubstr("refusing to send private keys in clear text to 192.0.2.1:63200"));
  EXPECT_THAT(r.err, HasSubstr("--insecure"));
  EXPECT_FALSE(daemon_.task());
}

// Mutual TLS as the daemon serves it: a client certificate is required and
// must chain to the CA bundle.
class MutualTLSTest : public ::testing::Test {
 protected:
  // The certificates are made once for the suite; the tests only read them. The client's files go
  // to disk because kestrunectl takes paths, while the server gets its own pair from memory.
  static void SetUpTestSuite() {
    ca_ = testing::NewCA("mtls-cluster-ca");
    server_ = testing::NewLeaf("mtls-server-masters", ca_, false, true);
    client_ = testing::NewLeaf("mtls-client-masters", ca_, true, false);
    dir_ = newDir("mtls");
    WriteFile(dir_ / "ca.crt", ca_.cert_pem);
    WriteFile(dir_ / "client.crt", client_.cert_pem);
    WriteFile(dir_ / "client.key", client_.key_pem);
  }

  static std::shared_ptr<::grpc::ServerCredentials> serverCredentials() {
    ::grpc::SslServerCredentialsOptions opts(
        GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
    // The CA against which the server verifies client certificates; here the same one also signed
    // the server's certificate.
    opts.pem_root_certs = ca_.cert_pem;
    // The key comes first and the certificate second. Both are strings, so the compiler would not
    // notice them swapped.
    opts.pem_key_cert_pairs.push_back({server_.key_pem, server_.cert_pem});
    return ::grpc::SslServerCredentials(opts);
  }

  static std::string file(const char* name) { return (dir_ / name).string(); }

  // Static because SetUpTestSuite runs before any fixture object exists.
  static inline testing::KeyPair ca_, server_, client_;
  static inline fs::path dir_;
};

TEST_F(MutualTLSTest, HealthWithAClientCertificate) {
  FakeDaemon daemon(serverCredentials());
  RunResult r = RunCtl({"health", "--addr", daemon.addr(), "--ca", file("ca.crt"), "--cert",
                        file("client.crt"), "--key", file("client.key")});
  EXPECT_EQ(r.exit_code, kExitOK) << r.err;
  EXPECT_EQ(r.out, "status: SERVING\n");

  // The certificate names localhost and 127.0.0.1; another name is checked.
  r = RunCtl({"health", "--addr", daemon.addr(), "--ca", file("ca.crt"), "--cert",
              file("client.crt"), "--key", file("client.key"), "--server-name", "localhost"});
  EXPECT_EQ(r.exit_code, kExitOK) << r.err;
  r = RunCtl({"health", "--addr", daemon.addr(), "--ca", file("ca.crt"), "--cert",
              file("client.crt"), "--key", file("client.key"), "--server-name", "elsewhere"});
  // The name is checked during the handshake, so a mismatch counts as a failed connection and not
  // as a failed RPC.
  EXPECT_EQ(r.exit_code, kExitConnect);
}

TEST_F(MutualTLSTest, RefusedWithoutAClientCertificateOrInClearText) {
  FakeDaemon daemon(serverCredentials());
  // Neither a client without a certificate nor one speaking clear text gets as far as a call, so
  // both report a connection error.
  EXPECT_EQ(RunCtl({"health", "--addr", daemon.addr(), "--ca", file("ca.crt")}).exit_code,
            kExitConnect);
  EXPECT_EQ(RunCtl({"health", "--addr", daemon.addr()}).exit_code, kExitConnect);
}

TEST_F(MutualTLSTest, DeliverWithAClientCertificate) {
  FakeDaemon daemon(serverCredentials());
  fs::path tree = newDir("mtls-tree");
  // One file is enough, as ReadTask refuses only a tree in which it finds none.
  WriteFile(tree / "mtls/mtls-cluster-ca.crt", ca_.cert_pem);
  RunResult r = RunCtl({"deliver", "--addr", daemon.addr(), "--from", tree.string(), "--ca",
                        file("ca.crt"), "--cert", file("client.crt"), "--key", file("client.key")});
  EXPECT_EQ(r.exit_code, kExitOK) << r.err;
  ASSERT_TRUE(daemon.task());
  EXPECT_EQ(daemon.task()->mtls_cluster_ca_cert(), ca_.cert_pem);
}

TEST_F(MutualTLSTest, UnreadableTLSFileIsAUsageError) {
  // Needs no daemon: the file is read before anything is sent, so the default address is never
  // tried.
  RunResult r = RunCtl({"health", "--ca", file("missing.crt")});
  EXPECT_EQ(r.exit_code, kExitUsage);
  EXPECT_EQ(r.err, fmt::format("error: open {}: no such file or directory\n", file("missing.crt")));

  // A directory is not a key: refused before any connection is made.
  const fs::path dir = newDir("not-a-key");
  r = RunCtl(
      {"health", "--ca", file("ca.crt"), "--cert", file("client.crt"), "--key", dir.string()});
  EXPECT_EQ(r.exit_code, kExitUsage);
  // The message says "read" where the one above says "open": on Linux a directory can be opened
  // for reading, and only the read fails.
  EXPECT_EQ(r.err, fmt::format("error: read {}: is a directory\n", dir.string()));
}

// ---- status and check of an installed tree ----

std::string pkiPath(std::string_view file) { return fmt::format("{}/{}", file::PKITreeDir, file); }

// The default mode suits certificates. A key has to be put with 0600, or check would report
// wrong-mode besides the problem a test is after.
void put(std::string_view file, std::string_view contents, mode_t mode = 0644) {
  testing::PutFile(pkiPath(file), contents, mode);
}

// A certificate for `cn` with the test tree's key at `key`, signed by its CA
// at `ca`, valid from `notBefore` to `notAfter` (relative to now).
std::string certFor(std::string_view cn, std::string_view key, std::string_view ca,
                    std::chrono::seconds notBefore, std::chrono::seconds notAfter) {
  // Signs for a key the tree already holds, so the new certificate still matches the key file
  // beside it and only the intended problem shows up.
  return testing::SignLeaf(
      testing::TestTree(),
      {.cn = cn, .key = key, .ca = ca, .not_before = notBefore, .not_after = notAfter});
}

void expireAPIServer() {
  // Valid for one day that ended 24 hours ago. Name, key and CA are the right ones, so expiry is
  // the only fault.
  put("apiserver.crt", certFor("kube-apiserver", "apiserver.key", "ca.crt", -48h, -24h));
}

void expireEtcdPeerIn10Days() {
  // Ten days lie inside the default window of 30d and inside 300h (12.5 days), but outside 5d. A
  // moment after signing, the time left already rounds down to "9d 23h".
  put("etcd/peer.crt", certFor("etcd-peer", "etcd/peer.key", "etcd/ca.crt", -1h, 24h * 10));
}

// The complete test tree with mTLS material, installed by the writer.
class InstalledTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::ResetKubernetesTree();
    // Fixes the umask while the tree is written, so the result does not depend on the one the
    // tests were started with.
    const testing::ScopedUmask umask(022);
    ASSERT_TRUE(file::WritePKITree(testing::ToWritePKITreeOpts(testing::TestTree())));
  }
};

TEST_F(InstalledTreeTest, CheckExitsWithTheWorstProblem) {
  const struct {
    const char* name;
    std::function<void()> spoil;
    std::vector<std::string> flags;
    int exit_code;
    std::string lines;  // a regular expression for the whole output
  } cases[] = {
      {"whole tree",
       [] {},
       {},
       kCheckOK,
       "OK: /etc/kubernetes/pki: 44 files checked, no problems\n"},
      {"expiring within the default 30d",
       expireEtcdPeerIn10Days,
       {},
       kCheckWarning,
       "WARNING: etcd/peer.crt: expiring: not after [-0-9T:]+Z, 9d 23h left\n"},
      {"expiring beyond --warn 5d", expireEtcdPeerIn10Days, {"--warn", "5d"}, kCheckOK, "OK: .*\n"},
      {"expiring within --warn 300h",
       expireEtcdPeerIn10Days,
       {"--warn", "300h"},
       kCheckWarning,
       "WARNING: etcd/peer.crt: expiring: .*\n"},
      {"expired",
       expireAPIServer,
       {"--warn", "90m"},
       kCheckCritical,
       "CRITICAL: apiserver.crt: expired: not after [-0-9T:]+Z\n"},
      {"critical before warning",
       [] {
         // The warning is set up first, yet the critical line is expected first: the output goes
         // by severity, and the exit code follows the worst problem.
         expireEtcdPeerIn10Days();
         expireAPIServer();
       },
       {},
       kCheckCritical,
       "CRITICAL: apiserver.crt: expired: .*\nWARNING: etcd/peer.crt: expiring: .*\n"},
      {"swapped keys",
       [] {
         // Both keys come from the tree in memory and not from disk, so the second put is not
         // affected by the first. With mode 0600, the mismatch stays the only problem.
         put("apiserver.key", testing::TestTree().Document("scheduler.key"), 0600);
         put("scheduler.key", testing::TestTree().Document("apiserver.key"), 0600);
       },
       {},
       kCheckCritical,
       "CRITICAL: apiserver.key: key-mismatch: its public half is not the one in apiserver.crt\n"
       "CRITICAL: scheduler.key: key-mismatch: its public half is not the one in scheduler.crt\n"},
      {"leaf signed by the wrong CA",
       [] { put("admin.crt", certFor("kube-admin", "admin.key", "front-proxy-ca.crt", -1h, 24h)); },
       {},
       kCheckCritical,
       "CRITICAL: admin.crt: not-verified: against ca.crt: unable to get local issuer "
       "certificate\nWARNING: admin.crt: expiring: .*\n"},
      {"missing file",
       [] { fs::remove(pkiPath("etcd/peer.key")); },
       {},
       kCheckCritical,
       "CRITICAL: etcd/peer.key: missing: no such file\n"},
      {"key readable by others",
       [] { fs::permissions(pkiPath("admin.key"), fs::perms(0644)); },
       {},
       kCheckCritical,
       "CRITICAL: admin.key: wrong-mode: mode 0644, want 0600\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // GoogleTest has called this once for the whole test. Each case needs it again, or it would
    // start from the tree the previous one spoiled.
    SetUp();
    c.spoil();
    std::vector<std::string> args = {"check"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    RunResult r = RunCtl(args);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
    // The expression has to match the whole output, so where a case spells its lines out in full,
    // one more problem fails it.
    EXPECT_THAT(r.out, ::testing::MatchesRegex(c.lines));
    // Problems belong on standard output; nothing may go to standard error, whatever the exit
    // code.
    EXPECT_THAT(r.err, IsEmpty());
  }
}

TEST(CheckTest, UsageErrorsAndAnUnreadableDirectoryAreUnknown) {
  RunResult r = RunCtl({"check", "--dir", "/nonexistent/pki"});
  EXPECT_EQ(r.exit_code, kCheckUnknown);
  EXPECT_EQ(r.out, "UNKNOWN: stat /nonexistent/pki: no such file or directory\n");
  // A bad command line is one UNKNOWN line on standard output, which is all a
  // monitoring agent shows.
  const struct {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"check", "--warn", "soon"}, "UNKNOWN: --warn: invalid duration \"soon\"\n"},
      {{"check", "--warn", "30x"}, "UNKNOWN: --warn: invalid duration \"30x\"\n"},
      {{"check", "--warn", "-1d"},
       "UNKNOWN: --warn: duration \"-1d\" out of range (0s to 3650d)\n"},
      {{"check", "--bogus"}, "UNKNOWN: The following argument was not expected: --bogus\n"},
      {{"check", "--dir"}, "UNKNOWN: --dir: 1 required TEXT missing\n"},
      {{"check", "extra"}, "UNKNOWN: The following argument was not expected: extra\n"},
  };
  // Text that is no duration ("soon", "30x") is told apart from one that parses but lies outside
  // the range, such as "-1d".
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    r = RunCtl(c.args);
    EXPECT_EQ(r.exit_code, kCheckUnknown);
    EXPECT_EQ(r.out, c.out);
  }
  // status keeps the ordinary usage code for a bad command line; only check turns it into UNKNOWN.
  EXPECT_EQ(RunCtl({"status", "--bogus"}).exit_code, kExitUsage);
  EXPECT_EQ(RunCtl({"status", "-o", "yaml"}).exit_code, kExitUsage);
  EXPECT_EQ(RunCtl({"check", "--help"}).exit_code, kCheckOK);
}

// The form of --warn. Unlike ParseDuration it insists on a unit, takes hours and days, and allows
// zero. Fractions work: 1.5d is 36 hours.
TEST(ParseWindowTest, Forms) {
  EXPECT_EQ(ParseWindow("30d").value(), std::chrono::days(30));
  EXPECT_EQ(ParseWindow("12h").value(), 12h);
  EXPECT_EQ(ParseWindow("90m").value(), 90min);
  EXPECT_EQ(ParseWindow("45s").value(), 45s);
  EXPECT_EQ(ParseWindow("1.5d").value(), 36h);
  EXPECT_EQ(ParseWindow("0s").value(), 0s);
  // "4000d" is well formed but over the limit of 3650d. "nand" is "nan" followed by the unit d,
  // which a floating-point parser could take for a number.
  for (const char* bad : {"", "30", "d", "30 d", "-1h", "30w", "4000d", "nand"}) {
    EXPECT_FALSE(ParseWindow(bad)) << bad;
  }
}

TEST_F(InstalledTreeTest, StatusTableListsProblemsFirstThenEveryFile) {
  RunResult r = RunCtl({"status"});
  EXPECT_EQ(r.exit_code, kExitOK) << r.err;
  EXPECT_THAT(r.out, ::testing::StartsWith("/etc/kubernetes/pki: OK, no problems\n\nFILE "));
  // The time left is matched loosely because it shrinks while the test runs.
  EXPECT_THAT(r.out,
              ::testing::ContainsRegex("\napiserver.crt +ok +0644 +root:root +kube-apiserver "
                                       "+[-0-9T:]+Z +364d 2[0-9]h +[0-9a-f]{16}\n"));
  // A key has no name or expiry to show, so its digest follows the owner directly. The table
  // prints 16 hex digits of it where the JSON document has 64.
  EXPECT_THAT(r.out, ::testing::ContainsRegex("\nsa.key +ok +0600 +root:root +[0-9a-f]{16}\n"));
  // The CA bundle: the CAs it holds, and the earliest expiry among them.
  EXPECT_THAT(r.out, ::testing::ContainsRegex(
                         "\nmtls/mtls-ca-bundle.crt +ok +0644 +root:root +mtls-cluster-ca, "
                         "mtls-api-hosts-ca +[-0-9T:]+Z +[0-9]+d [0-9]+h +[0-9a-f]{16}\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("\x1b[")));

  // Four changes but three problems: the expired certificate and the missing etcd key are
  // critical, and the mode of ca.crt is a warning. The removed mtls CA is optional and only listed
  // as absent.
  expireAPIServer();
  fs::remove(pkiPath("mtls/mtls-api-hosts-ca.crt"));
  fs::remove(pkiPath("etcd/peer.key"));
  fs::permissions(pkiPath("ca.crt"), fs::perms(0600));
  r = RunCtl({"status"});
  // status describes the tree and exits 0 even when it is critical; check is the command whose
  // exit code reflects the problems.
  EXPECT_EQ(r.exit_code, kExitOK) << r.err;
  EXPECT_THAT(r.out, ::testing::StartsWith(
                         "/etc/kubernetes/pki: CRITICAL, 3 problems (2 critical, 1 warning)\n\n"
                         "SEVERITY  FILE  "));
  EXPECT_THAT(r.out, ::testing::ContainsRegex("\ncritical +apiserver.crt +expired +not after "));
  // A certificate with too strict a mode is only a warning, whereas the key open to others in the
  // check test is critical.
  EXPECT_THAT(r.out,
              ::testing::ContainsRegex("\nwarning +ca.crt +wrong-mode +mode 0600, want 0644\n"));
  EXPECT_THAT(r.out, ::testing::ContainsRegex("\netcd/peer.key +missing\n"));
  EXPECT_THAT(r.out, ::testing::ContainsRegex("\nmtls/mtls-api-hosts-ca.crt +absent\n"));
  // The file table says just "problem"; the reason stands in the list above it.
  EXPECT_THAT(r.out, ::testing::ContainsRegex("\napiserver.crt +problem +0644 "));
  EXPECT_LT(r.out.find("critical"), r.out.find("\nFILE "));

  // Colour on a terminal only: the critical problem in red.
  const char* argv[] = {"kestrunectl", "status"};
  std::ostringstream out, err;
  // Calls Run directly to switch colour on. The output from RunCtl above had no escape sequences.
  EXPECT_EQ(ctl::Run(2, argv, out, err, /*colour=*/true), kExitOK);
  EXPECT_THAT(out.str(), HasSubstr("\x1b[31mcritical"));
}

// On a node whose time zone is not UTC the times printed are still the
// certificate's own, in UTC.
TEST_F(InstalledTreeTest, TimesAreUTCInAnyTimeZone) {
  const std::string expired = certFor("kube-apiserver", "apiserver.key", "ca.crt", -48h, -24h);
  put("apiserver.crt", expired);
  // Set only after the certificate is made. Tokyo is nine hours ahead of UTC all year, so a time
  // printed in local time would differ from the expected text.
  const testing::ScopedTimeZone tokyo("Asia/Tokyo");
  using enum testing::Validity;
  // Taken from the certificate itself, so the same text can be looked for in the check line, the
  // status table and the JSON document.
  const std::string notAfter = testing::CertTimeText(expired, kNotAfter);

  RunResult r = RunCtl({"check"});
  EXPECT_EQ(r.out, "CRITICAL: apiserver.crt: expired: not after " + notAfter + "\n");
  r = RunCtl({"status"});
  EXPECT_THAT(r.out,
              ::testing::ContainsRegex("apiserver.crt +expired +not after " + notAfter + "\n"));
  EXPECT_THAT(r.out, ::testing::ContainsRegex("\napiserver.crt +problem +0644 +root:root "
                                              "+kube-apiserver +" +
                                              notAfter + " "));
  r = RunCtl({"status", "-o", "json"});
  const auto doc = nlohmann::json::parse(r.out);
  for (const auto& file : doc["files"]) {
    if (file["path"] != "apiserver.crt") continue;
    EXPECT_EQ(file["certificates"][0]["not_after"], notAfter);
    EXPECT_EQ(file["certificates"][0]["not_before"], testing::CertTimeText(expired, kNotBefore));
  }
}

TEST_F(InstalledTreeTest, StatusJSONDocument) {
  expireAPIServer();
  fs::remove(pkiPath("mtls/mtls-api-hosts-ca.crt"));
  RunResult r = RunCtl({"status", "-o", "json", "--dir", std::string(file::PKITreeDir)});
  ASSERT_EQ(r.exit_code, kExitOK) << r.err;
  const auto doc = nlohmann::json::parse(r.out);
  EXPECT_EQ(doc["dir"], "/etc/kubernetes/pki");
  EXPECT_THAT(doc["checked_at"].get<std::string>(), ::testing::MatchesRegex("[-0-9T:]+Z"));
  // The default window of 30 days in seconds: 30 * 86400 = 2592000.
  EXPECT_EQ(doc["expiry_warning_seconds"], 30 * 86400);
  EXPECT_EQ(doc["status"], "critical");
  // The removed optional file adds no problem; only the expired certificate does.
  ASSERT_EQ(doc["problems"].size(), 1U);
  EXPECT_EQ(doc["problems"][0]["file"], "apiserver.crt");
  EXPECT_EQ(doc["problems"][0]["kind"], "expired");
  EXPECT_EQ(doc["problems"][0]["severity"], "critical");
  EXPECT_THAT(doc["problems"][0]["detail"].get<std::string>(), HasSubstr("not after "));

  // The absent file still has its entry, so the count is the same as for a whole tree.
  ASSERT_EQ(doc["files"].size(), 44U);
  // Indexed by path so that the checks do not depend on the order of the array. References into a
  // std::map stay valid when a later lookup adds an entry.
  std::map<std::string, nlohmann::json> files;
  for (const auto& entry : doc["files"]) files[entry["path"]] = entry;
  const auto& apiserver = files["apiserver.crt"];
  EXPECT_EQ(apiserver["kind"], "cert");
  EXPECT_EQ(apiserver["present"], true);
  EXPECT_EQ(apiserver["required"], true);
  EXPECT_EQ(apiserver["mode"], "0644");
  EXPECT_EQ(apiserver["expected_mode"], "0644");
  EXPECT_EQ(apiserver["owner"], "root");
  EXPECT_EQ(apiserver["uid"], 0);
  EXPECT_EQ(apiserver["expected_cn"], "kube-apiserver");
  ASSERT_EQ(apiserver["certificates"].size(), 1U);
  const auto& cert = apiserver["certificates"][0];
  EXPECT_EQ(cert["subject_cn"], "kube-apiserver");
  EXPECT_EQ(cert["issuer"], "CN=kubernetes");
  EXPECT_EQ(cert["extended_key_usage"], nlohmann::json::array({"clientAuth"}));
  // Negative once expired. The certificate ended 24 hours ago, so the value is about -86400 and
  // falling; -86000 leaves some slack.
  EXPECT_LT(cert["seconds_left"].get<int64_t>(), -86000);

  const auto& key = files["apiserver.key"];
  EXPECT_EQ(key["kind"], "key");
  // A value that does not apply is written as null and not left out, so a reader of the document
  // finds the same members in each entry checked here.
  EXPECT_EQ(key["expected_cn"], nullptr);
  EXPECT_THAT(key["sha256"].get<std::string>(), ::testing::MatchesRegex("[0-9a-f]{64}"));
  // The bundle is a file of its own and still holds both CAs, although the separate file of one of
  // them was removed above.
  EXPECT_EQ(files["mtls/mtls-ca-bundle.crt"]["certificates"].size(), 2U);

  const auto& absent = files["mtls/mtls-api-hosts-ca.crt"];
  EXPECT_EQ(absent["present"], false);
  EXPECT_EQ(absent["required"], false);
  // There is no file to take a mode or digest from, so both are null.
  EXPECT_EQ(absent["mode"], nullptr);
  EXPECT_EQ(absent["sha256"], nullptr);

  // The document covers every key file, but of their contents only digests may appear.
  EXPECT_THAT(r.out, Not(HasSubstr("PRIVATE KEY")));
}

}  // namespace
}  // namespace kestrune::ctl
