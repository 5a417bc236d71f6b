// Bad input at the edge of the real kestrune binary: request bytes that are
// not a request, requests over the size limit, unknown methods, deliveries of
// random bytes, huge task ids and documents, and hostile configuration files.
// Each must get its clear error while nothing is written or lost.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <functional>
#include <random>
#include <string>

#include "reliability/support.h"
#include "testing/files.h"
#include "testing/private_tree.h"

namespace kestrune::reliability {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr size_t kMaxRequest = 4 << 20;  // the server's largest request message
constexpr char kMethod[] = "/kestrune.Kestrune/MasterPKICall";
constexpr char kTreeError[] = "unable to write PKI tree on the filesystem: ";

std::string randomBytes(std::mt19937& random, size_t size) {
  // The distribution draws int because the standard does not allow it over char types.
  std::uniform_int_distribution<int> byte(0, 255);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(byte(random));
  return bytes;
}

// Calls `pad` with growing amounts until `task` is exactly `size` bytes long.
void padTo(MasterPKITask& task, size_t size, const std::function<void(size_t)>& pad) {
  // Signed, as a later correction may be negative. A protobuf length prefix grows with its field:
  // one byte below 128, four near 4 MiB. The first correction counts only the missing bytes and so
  // overshoots; the next takes the extra prefix bytes back. The unpadded task must not be larger
  // than `size`, or the padding turns negative and the cast makes it huge.
  int64_t padding = 0;
  pad(0);
  // The bound ends the loop where no padding fits exactly, as when one more byte also lengthens
  // the prefix.
  for (int i = 0; i < 8 && task.ByteSizeLong() != size; ++i) {
    padding += static_cast<int64_t>(size) - static_cast<int64_t>(task.ByteSizeLong());
    pad(static_cast<size_t>(padding));
  }
  ASSERT_EQ(task.ByteSizeLong(), size);
}

// The bytes fields of a MasterPKITask, for tables over all of them.
std::vector<const google::protobuf::FieldDescriptor*> documentFields() {
  std::vector<const google::protobuf::FieldDescriptor*> fields;
  const auto* descriptor = MasterPKITask::descriptor();
  for (int i = 0; i < descriptor->field_count(); ++i) {
    // Asking the descriptor keeps the tables complete when the message gains a bytes field;
    // task_id and the flag are of other types and stay out.
    if (descriptor->field(i)->type() == google::protobuf::FieldDescriptor::TYPE_BYTES) {
      fields.push_back(descriptor->field(i));
    }
  }
  return fields;
}

// One daemon and one channel serve every test of the suite, so a test must leave the daemon
// running for the next. The tree is reset before each test, so that a snapshot shows only what
// that test wrote.
class BadInputTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testing::ResetKubernetesTree();
    daemon_ = new Daemon({.dir = testing::ScratchDir() + "/bad-input", .debug = true});
    ASSERT_TRUE(daemon_->WaitServing(30s));
    channel_ = new std::shared_ptr<::grpc::Channel>(Dial(daemon_->address()));
  }
  static void TearDownTestSuite() {
    delete channel_;
    delete daemon_;
  }

  void SetUp() override { testing::ResetKubernetesTree(); }
  // Asked after each test, so a daemon that dies is charged to the test that killed it.
  void TearDown() override { EXPECT_TRUE(Serving(*channel_)) << "the daemon stopped answering"; }

  static Daemon* daemon_;
  static std::shared_ptr<::grpc::Channel>* channel_;
};

Daemon* BadInputTest::daemon_ = nullptr;
std::shared_ptr<::grpc::Channel>* BadInputTest::channel_ = nullptr;

TEST_F(BadInputTest, MalformedRequestBytesAreInternal) {
  for (const std::string& request : {
           // A tag byte is the field number times 8 plus the wire type: 0x0a is 8 + 2, a
           // length-delimited field 1, and 0x0f is 8 + 7, a type protobuf does not have.
           std::string("\x0a\xff\xff", 3),          // a length past the end
           std::string("\x0f", 1),                  // field 1 with wire type 7
           std::string("\x0a\x02\xc3\x28", 4),      // task_id not UTF-8
           std::string("\x12\x01\x01\x1a\x80", 5),  // unterminated varint length
           std::string(64, '\xff'),
       }) {
    const auto status = RawCall(*channel_, kMethod, request);
    EXPECT_EQ(status.error_code(), ::grpc::StatusCode::INTERNAL) << status.error_message();
  }
  EXPECT_THAT(SnapshotKubernetesTree(), ::testing::IsEmpty());
}

TEST_F(BadInputTest, RequestOverTheLimitIsResourceExhausted) {
  MasterPKITask task = TaskOf(testing::TestTree(0), "");
  // One byte over is the smallest request to be refused; the next test sends one byte less, so the
  // two together pin the limit.
  padTo(task, kMaxRequest + 1, [&](size_t n) { task.set_task_id(std::string(n, 'x')); });
  const auto status = Deliver(*channel_, task);
  EXPECT_EQ(status.error_code(), ::grpc::StatusCode::RESOURCE_EXHAUSTED) << status.error_message();
  EXPECT_THAT(SnapshotKubernetesTree(), ::testing::IsEmpty());
}

TEST_F(BadInputTest, HugeTaskIdAtTheLimitIsInstalledAndEchoed) {
  MasterPKITask task = TaskOf(testing::TestTree(0), "");
  padTo(task, kMaxRequest, [&](size_t n) { task.set_task_id(std::string(n, 'y')); });
  MasterPKIResponse response;
  const auto status = Deliver(*channel_, task, &response);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(response.code(), 0u);
  EXPECT_EQ(response.task_id(), task.task_id());
}

TEST_F(BadInputTest, DocumentJustUnderTheLimitIsWrittenWhole) {
  MasterPKITask task = TaskOf(testing::TestTree(0), "big-document");
  // Text after the certificate's block is not checked and is written as it is.
  const std::string cert = task.api_server_cert();
  // Each round builds the field anew from the saved certificate, as the previous round's padding
  // has replaced it in the task.
  padTo(task, kMaxRequest - 1,
        [&](size_t n) { task.set_api_server_cert(cert + std::string(n, 'z') + "\n"); });
  const std::string document = task.api_server_cert();
  const auto status = Deliver(*channel_, task);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(testing::ReadFile("/etc/kubernetes/pki/apiserver.crt"), document);
}

TEST_F(BadInputTest, UnknownMethodsAreUnimplemented) {
  for (const char* method :
       {"/kestrune.Kestrune/MasterPKICal", "/kestrune.Kestrune/", "/kestrune.Other/MasterPKICall",
        "/grpc.health.v1.Health/Nope", "/nothing"}) {
    // An empty body is a valid message with every field at its default, so only the method name
    // can be at fault.
    const auto status = RawCall(*channel_, method, "");
    EXPECT_EQ(status.error_code(), ::grpc::StatusCode::UNIMPLEMENTED) << method;
  }
}

TEST_F(BadInputTest, RandomBytesInEveryFieldWriteNoFile) {
  // A fixed seed gives the same deliveries in each run, so a failure can be repeated.
  std::mt19937 random(8);
  for (int round = 0; round < 20; ++round) {
    MasterPKITask task;
    task.set_task_id("random-" + std::to_string(round));
    task.set_new_pki_tree(round % 2 == 0);
    const auto* reflection = task.GetReflection();
    for (const auto* field : documentFields()) {
      // Sizes run from 1 to 2048 bytes, so no field is empty.
      reflection->SetString(&task, field, randomBytes(random, 1 + random() % 2048));
    }
    const auto status = Deliver(*channel_, task);
    EXPECT_EQ(status.error_code(), ::grpc::StatusCode::UNKNOWN);
    EXPECT_THAT(status.error_message(), StartsWith(kTreeError));
  }
  EXPECT_THAT(SnapshotKubernetesTree(), ::testing::IsEmpty());
}

// Over an installed tree, a delivery of the other tree with one document
// replaced by random bytes fails at that document: nothing is lost, and every
// file holds one version whole.
TEST_F(BadInputTest, OneBadDocumentLosesNothing) {
  const MasterPKITask a = TaskOf(testing::TestTree(0), "a");
  const MasterPKITask b = TaskOf(testing::TestTree(1), "b");
  ASSERT_TRUE(Deliver(*channel_, a).ok());
  const Tree files_a = SnapshotKubernetesTree();
  ASSERT_TRUE(Deliver(*channel_, b).ok());
  const Tree files_b = SnapshotKubernetesTree();
  std::mt19937 random(42);
  for (const auto* field : documentFields()) {
    SCOPED_TRACE(field->name());
    // Puts a back, since the round before may have left some files of b.
    ASSERT_TRUE(Deliver(*channel_, a).ok());
    MasterPKITask bad = b;
    // The value opens like a PEM block but goes on with random bytes.
    bad.GetReflection()->SetString(&bad, field, "-----BEGIN X-----\n" + randomBytes(random, 300));
    const auto status = Deliver(*channel_, bad);
    if (status.ok()) continue;  // a document that this delivery does not install
    EXPECT_THAT(status.error_message(), StartsWith(kTreeError));
    // at() throws for a path that is not in the snapshot it is asked of, which fails the test, so
    // a stray file cannot pass unnoticed.
    for (const auto& [path, contents] : SnapshotKubernetesTree()) {
      EXPECT_TRUE(contents == files_a.at(path) || contents == files_b.at(path)) << path;
    }
    EXPECT_THAT(TemporaryFiles(), ::testing::IsEmpty());
  }
}

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::ResetKubernetesTree(); }

  // Starts kestrune on `config` and returns its wait status.
  static int startWith(const std::string& name, const std::string& config,
                       std::string* stderr_text) {
    Daemon daemon({.dir = testing::ScratchDir() + "/config-" + name, .config = config});
    const auto status = daemon.Wait(60s);
    EXPECT_TRUE(status.has_value()) << name << " still runs";
    *stderr_text = daemon.Stderr();
    // -1 stands for a daemon still running after the wait; WIFEXITED is false for it on Linux, so
    // the caller's check fails too.
    return status.value_or(-1);
  }
};

TEST_F(ConfigTest, HostileConfigurationsFailWithOneClearLine) {
  // Each list names the one before ten times: a0 holds 10 items, a1 stands for 100 and a11 for 10
  // to the 12th, all from about 700 bytes. A program that expanded every alias would run out of
  // memory or of the 60 seconds startWith allows.
  std::string bomb = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 12; ++i) {
    bomb += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int j = 0; j < 10; ++j) bomb += (j ? ", *a" : "*a") + std::to_string(i - 1);
    bomb += "]\n";
  }
  const struct {
    const char* name;
    std::string config;
  } cases[] = {
      {"yaml-bomb-as-text", bomb + "log: {file: *a11}\n"},
      {"yaml-bomb-as-section", bomb + "server: *a11\n"},
      {"deep-flow", "server: " + std::string(100000, '[') + std::string(100000, ']') + "\n"},
      {"deep-block",
       [] {
         std::string deep = "log:\n  file:\n";
         // Line i is indented by twice i spaces, so every key sits inside the one before: 2000
         // levels with log and file, in about 4 MB of text.
         for (size_t i = 2; i < 2000; ++i) deep += std::string(i * 2, ' ') + "k:\n";
         return deep;
       }()},
      {"port-text", "server: {port: abc}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string stderr_text;
    const int status = startWith(c.name, c.config, &stderr_text);
    // A crash ends in a signal, which makes WIFEXITED false; only a normal exit with code 1
    // passes.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << "\n" << stderr_text;
    EXPECT_EQ(std::count(stderr_text.begin(), stderr_text.end(), '\n'), 1) << stderr_text;
    EXPECT_THAT(SnapshotKubernetesTree(), ::testing::IsEmpty());
  }
}

}  // namespace
}  // namespace kestrune::reliability
