#include "internal/pkg/grpc/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "internal/pkg/file/layout.h"
#include "internal/pkg/grpc/server_internal.h"
#include "internal/pkg/grpc/test_server.h"
#include "internal/pkg/restart/restart.h"
#include "testing/private_tree.h"
#include "testing/testpki_task.h"

namespace kestrune::grpc {
namespace {

using kestrune::testing::ExpectedFiles;
using kestrune::testing::FilesNotMatching;
using kestrune::testing::TestTree;
using kestrune::testing::ToMasterPKITask;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using namespace std::chrono_literals;

using Task = ::kestrune::MasterPKITask;
using Response = ::kestrune::MasterPKIResponse;

// A new tree, with or without the mTLS material.
const Task& TreeA(bool mtls) {
  // Built once and kept for the whole run, so callers may hold references to them, as the case
  // table of RestartDecision does, and threads may read them at once. Both variants come from the
  // same tree, so mTLS fields copied from one fit the other.
  static const Task with = ToMasterPKITask(TestTree(0), /*newPKITree=*/true, /*withMtls=*/true);
  static const Task without = ToMasterPKITask(TestTree(0), /*newPKITree=*/true, /*withMtls=*/false);
  return mtls ? with : without;
}

// A new tree with mTLS material that differs from TreeA in every document.
const Task& TreeB() {
  static const Task task = ToMasterPKITask(TestTree(1), /*newPKITree=*/true, /*withMtls=*/true);
  return task;
}

// What systemctl records for one whole restart pass: a "restart" call per unit, in the order of
// restart::Units. Comparing against it checks the order as well as the set of units.
std::vector<std::vector<std::string>> RestartPass() {
  std::vector<std::vector<std::string>> calls;
  for (const std::string_view unit : restart::Units)
    calls.push_back({"restart", std::string(unit)});
  return calls;
}

// "level msg" of every line, and whether each carries the call's fields.
std::vector<std::string> Summary(const std::vector<testing::LogLine>& lines,
                                 const std::string& task_id, bool new_pki_tree) {
  // Matched as one piece of the raw line, so the two fields must stand side by side in this order.
  // The id is inserted without JSON escaping; pass one that needs none. The closing quote after
  // the id makes a longer logged id fail the match.
  const std::string fields =
      "\"task_id\":\"" + task_id + "\",\"new_pki_tree\":" + (new_pki_tree ? "true" : "false");
  std::vector<std::string> summary;
  for (const testing::LogLine& line : lines) {
    // An expectation, not an assertion: gtest's fatal assertions cannot be used in a function that
    // returns a value. A line without the fields fails the test, yet still appears in the summary.
    EXPECT_THAT(line.raw, HasSubstr(fields));
    summary.push_back(line.level + " " + line.msg);
  }
  return summary;
}

// False for any failure of stat, not just a missing directory. Tests that expect false rely on the
// reset in SetUp leaving no such directory.
bool TreeExists() {
  struct stat st {};
  return stat("/etc/kubernetes/pki", &st) == 0;
}

class MasterPKICallTest : public ::testing::Test {
 protected:
  // Also called by hand to give a table row a fresh start. It leaves server_ alone, so that
  // server's log keeps growing across rows.
  void SetUp() override {
    kestrune::testing::ResetKubernetesTree();
    testing::Systemctl().Reset();
  }

  // Makes one blocking call with its own ClientContext, since gRPC does not allow a context to be
  // reused. Without `status` the call is expected to succeed; with it, the caller judges the
  // outcome.
  Response Call(const Task& task, ::grpc::Status* status = nullptr) {
    ::grpc::ClientContext context;
    Response response;
    const ::grpc::Status got = server_.kestrune().MasterPKICall(&context, task, &response);
    if (status != nullptr) {
      *status = got;
    } else {
      EXPECT_TRUE(got.ok()) << got.error_message();
    }
    return response;
  }

  testing::TestServer server_;
};

TEST_F(MasterPKICallTest, FullDeliveryWithMtlsWritesTreeAndRestartsOnce) {
  Task task = TreeA(true);
  task.set_task_id("task-1");
  const Response response = Call(task);
  EXPECT_EQ(response.task_id(), "task-1");
  EXPECT_EQ(response.code(), 0U);
  EXPECT_EQ(response.message(), "PKI tree is successfully written");

  const auto expected = ExpectedFiles(task);
  EXPECT_THAT(FilesNotMatching(expected), IsEmpty());
  EXPECT_EQ(testing::Systemctl().Calls(), RestartPass());
  // The answer comes after the restart pass, so the restart lines are already in the log here and
  // no polling is needed. The write is logged before the first restart.
  EXPECT_THAT(
      Summary(server_.Log(), "task-1", true),
      ElementsAre("info got a new task", "info PKI tree is successfully written",
                  "info restarted zv-master-adm.service", "info restarted zv-master-health.service",
                  "info restarted zv-registry-adm.service"));
}

TEST_F(MasterPKICallTest, RestartDecision) {
  Task masters_only = TreeA(false);
  const Task& full = TreeA(true);
  // Starting from the task without mTLS material, these four fields become its only mTLS content;
  // the CA bundle is still absent.
  masters_only.set_mtls_server_masters_cert(full.mtls_server_masters_cert());
  masters_only.set_mtls_server_masters_key(full.mtls_server_masters_key());
  masters_only.set_mtls_client_masters_cert(full.mtls_client_masters_cert());
  masters_only.set_mtls_client_masters_key(full.mtls_client_masters_key());
  Task cluster_ca_key_too = masters_only;
  cluster_ca_key_too.set_mtls_cluster_ca_key(full.mtls_cluster_ca_key());

  const struct {
    const char* name;
    // A reference, so each task must outlive the table: TreeA returns statics, and the two local
    // tasks are declared before it.
    const Task& task;
    bool restarted;
  } cases[] = {
      {"no mTLS fields", TreeA(false), false},
      {"all mTLS fields", full, true},
      {"masters' material only", masters_only, true},
      {"masters' material and cluster CA key", cluster_ca_key_too, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    // Masters' material alone is installed only beside a CA bundle.
    Call(full);
    // Forgets the pass caused by the preparatory delivery; otherwise the row without mTLS fields
    // would see its three calls. That delivery has been answered by now, so none of its restarts
    // can arrive later.
    testing::Systemctl().Reset();
    const Response response = Call(c.task);
    EXPECT_EQ(response.code(), 0U);
    EXPECT_EQ(response.message(), "PKI tree is successfully written");
    EXPECT_EQ(testing::Systemctl().Calls(),
              c.restarted ? RestartPass() : decltype(RestartPass()){});
  }
}

TEST_F(MasterPKICallTest, EmptyTaskIdAndFlagAreEchoedAsEmpty) {
  Task task = TreeA(false);
  // SetUp left no tree behind, so a missing ca.crt at the end shows that this delivery did not
  // write it.
  task.set_new_pki_tree(false);
  task.clear_task_id();
  const Response response = Call(task);
  EXPECT_EQ(response.task_id(), "");
  EXPECT_EQ(response.code(), 0U);
  // The default values are still logged, as an empty task_id and a false new_pki_tree, rather than
  // left out of the line.
  EXPECT_THAT(Summary(server_.Log(), "", false),
              ElementsAre("info got a new task", "info PKI tree is successfully written"));
  // Not a new tree: the CA files are not written.
  struct stat st {};
  EXPECT_NE(stat("/etc/kubernetes/pki/ca.crt", &st), 0);
}

// A long task id is cut in the log lines, at a character boundary, with its
// whole length; the answer echoes it whole.
TEST_F(MasterPKICallTest, LongTaskIdIsBoundedInTheLogOnly) {
  struct Case {
    std::string id;
    std::string logged;
  };
  // Exactly at the limit of 256 bytes, so it is logged whole and without a marker; one more byte
  // brings the marker.
  const std::string exact(kMaxLoggedTaskIDBytes, 'a');
  // 255 letters, a two-byte character and "tail" make 261 bytes. The limit falls inside the
  // two-byte character, so the cut moves back to 255 bytes, while the marker still gives 261.
  const std::string two_byte_at_cut = std::string(kMaxLoggedTaskIDBytes - 1, 'a') + "\u00e9tail";
  for (const Case& c : {
           Case{exact, exact},
           Case{exact + "b", exact + "...[257 bytes]"},
           Case{std::string(1 << 20, 'x'),
                std::string(kMaxLoggedTaskIDBytes, 'x') + "...[1048576 bytes]"},
           Case{two_byte_at_cut, std::string(kMaxLoggedTaskIDBytes - 1, 'a') + "...[261 bytes]"},
       }) {
    // server_ is shared by the rows, so its log still holds the lines of earlier ids. Remembering
    // the size lets the summary below start at this row's first line.
    const auto earlier = static_cast<std::ptrdiff_t>(server_.Log().size());
    Task task = TreeA(false);
    task.set_task_id(c.id);
    EXPECT_EQ(Call(task).task_id(), c.id);
    const std::vector<testing::LogLine> lines = server_.Log();
    EXPECT_THAT(Summary({lines.begin() + earlier, lines.end()}, c.logged, true),
                ElementsAre("info got a new task", "info PKI tree is successfully written"));
  }
}

// One task has a single unusable document in an otherwise full delivery; the other has nothing but
// an id. Both must fail in the writer and not before it, which the "got a new task" line shows.
TEST_F(MasterPKICallTest, FailedWriteAnswersUnknownWithTheWritersText) {
  Task bad_cert = TreeA(true);
  bad_cert.set_task_id("bad");
  bad_cert.set_api_server_cert("not a certificate");
  Task empty;
  empty.set_task_id("bad");

  for (const Task* task : {&bad_cert, &empty}) {
    // A server per row keeps its log to this one call, so exactly two lines can be expected.
    testing::TestServer server;
    SetUp();
    ::grpc::ClientContext context;
    Response response;
    const ::grpc::Status status = server.kestrune().MasterPKICall(&context, *task, &response);
    // Runs the writer directly on the same task to obtain the expected text, so the test checks
    // that the error is passed on unchanged without fixing its wording. The assertion below must
    // hold before error() is read.
    const auto written = file::WritePKITree(getWritePKITreeOpts(*task));
    ASSERT_FALSE(written);
    EXPECT_EQ(status.error_code(), ::grpc::StatusCode::UNKNOWN);
    EXPECT_EQ(status.error_message(), written.error().message());
    // The first task carries mTLS material and would have caused a restart had its write
    // succeeded.
    EXPECT_TRUE(testing::Systemctl().Calls().empty());

    const auto log = server.Log();
    EXPECT_THAT(
        Summary(log, "bad", task->new_pki_tree()),
        ElementsAre("info got a new task", "error unable to write PKI tree with provided task"));
    ASSERT_EQ(log.size(), 2U);
    EXPECT_EQ(log[1].error, written.error().message());
  }
}

TEST_F(MasterPKICallTest, ClientCancelledBeforeTheCheck) {
  Task task = TreeA(true);
  task.set_task_id("gone");
  // Has to come before the call, so that the gate holds it until the client has cancelled.
  server_.gate().Arm();
  ::grpc::ClientContext context;
  // The stub call blocks until it is cancelled, hence the thread. Nothing in this test joins it,
  // so CancelHeldCall, which gets a pointer to it, must do so; destroying a joinable thread ends
  // the process.
  std::thread call([&] {
    Response response;
    EXPECT_EQ(server_.kestrune().MasterPKICall(&context, task, &response).error_code(),
              ::grpc::StatusCode::CANCELLED);
  });
  server_.CancelHeldCall(&context, &call);
  // The client sees just CANCELLED, so the server's answer is read from the gate: an OK status
  // whose response carries code 1.
  EXPECT_TRUE(server_.gate().status().ok());
  Response sent;
  ASSERT_TRUE(sent.ParseFromString(server_.gate().response()));
  EXPECT_EQ(sent.task_id(), "gone");
  EXPECT_EQ(sent.code(), 1U);
  EXPECT_EQ(sent.message(), "client cancelled request");

  EXPECT_FALSE(TreeExists());
  EXPECT_TRUE(testing::Systemctl().Calls().empty());
  EXPECT_THAT(Summary(server_.Log(), "gone", true),
              ElementsAre("info got a new task", "warn client cancelled request"));
}

TEST_F(MasterPKICallTest, PassedDeadlineIsNotCancellation) {
  server_.gate().Arm();
  ::grpc::ClientContext context;
  // The gate holds the call past these 300 ms. gRPC then reports the call as cancelled on the
  // server too, which the handler must tell apart from a client's own cancellation.
  context.set_deadline(std::chrono::system_clock::now() + 300ms);
  Response response;
  // Needs no second thread, because the deadline itself ends the client's wait while the server's
  // side is still held.
  EXPECT_EQ(server_.kestrune().MasterPKICall(&context, TreeA(true), &response).error_code(),
            ::grpc::StatusCode::DEADLINE_EXCEEDED);
  server_.ReleaseAfterDeadline();
  Response sent;
  ASSERT_TRUE(sent.ParseFromString(server_.gate().response()));
  // Nobody is waiting for the answer any more, yet the delivery is carried out in full: the tree
  // is written and the units are restarted.
  EXPECT_EQ(sent.code(), 0U);
  const auto expected = ExpectedFiles(TreeA(true));
  EXPECT_THAT(FilesNotMatching(expected), IsEmpty());
  EXPECT_EQ(testing::Systemctl().Calls(), RestartPass());
}

// A failed unit does not end the pass. In the row where just the first restart fails, the other
// two units are still restarted, and in every row the call answers code 0.
TEST_F(MasterPKICallTest, RestartFailuresAreLoggedAndDoNotFailTheCall) {
  const std::string not_found = "exec: \"systemctl\": executable file not found in $PATH";
  const struct {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture anything.
    void (*setup)();
    std::vector<std::string> summary;
    std::vector<std::string> errors;
  } cases[] = {
      {"every restart fails",
       [] { testing::Systemctl().ExitWith(3); },
       {"error failed to restart zv-master-adm.service",
        "error failed to restart zv-master-health.service",
        "error failed to restart zv-registry-adm.service"},
       {"failed to restart zv-master-adm.service: exit status 3",
        "failed to restart zv-master-health.service: exit status 3",
        "failed to restart zv-registry-adm.service: exit status 3"}},
      {"first restart fails",
       [] { testing::Systemctl().ExitWith(1, "zv-master-adm.service"); },
       {"error failed to restart zv-master-adm.service", "info restarted zv-master-health.service",
        "info restarted zv-registry-adm.service"},
       {"failed to restart zv-master-adm.service: exit status 1"}},
      {"systemctl killed",
       [] { testing::Systemctl().KillWith("KILL"); },
       {"error failed to restart zv-master-adm.service",
        "error failed to restart zv-master-health.service",
        "error failed to restart zv-registry-adm.service"},
       {"failed to restart zv-master-adm.service: signal: killed",
        "failed to restart zv-master-health.service: signal: killed",
        "failed to restart zv-registry-adm.service: signal: killed"}},
      {"no systemctl on PATH",
       [] { testing::Systemctl().Remove(); },
       {"error failed to restart zv-master-adm.service",
        "error failed to restart zv-master-health.service",
        "error failed to restart zv-registry-adm.service"},
       {"failed to restart zv-master-adm.service: " + not_found,
        "failed to restart zv-master-health.service: " + not_found,
        "failed to restart zv-registry-adm.service: " + not_found}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TestServer server;
    SetUp();
    c.setup();
    ::grpc::ClientContext context;
    Response response;
    ASSERT_TRUE(server.kestrune().MasterPKICall(&context, TreeA(true), &response).ok());
    EXPECT_EQ(response.code(), 0U);
    EXPECT_EQ(response.message(), "PKI tree is successfully written");

    std::vector<std::string> restart_lines;
    std::vector<std::string> errors;
    const auto log = server.Log();
    for (const std::string& line : Summary(log, "", true)) {
      // Matches both "restarted ..." and "failed to restart ...", and so drops the two lines about
      // the delivery itself.
      if (line.find("restart") != std::string::npos) restart_lines.push_back(line);
    }
    for (const testing::LogLine& line : log) {
      if (line.level == "error") errors.push_back(line.error);
    }
    EXPECT_EQ(restart_lines, c.summary);
    EXPECT_EQ(errors, c.errors);
  }
}

TEST_F(MasterPKICallTest, MalformedAndOversizedRequestsNeverReachTheHandler) {
  ::grpc::Status status;
  // Not protobuf at all; a task_id that is not UTF-8.
  for (const std::string& request : {std::string("\xff\xff\xff"), std::string("\x0a\x01\xff")}) {
    // Sends the bytes as they are; the generated stub could send only a properly serialized task.
    status = server_.RawCall("/kestrune.Kestrune/MasterPKICall", request);
    EXPECT_EQ(status.error_code(), ::grpc::StatusCode::INTERNAL);
    EXPECT_EQ(status.error_message(),
              "grpc: error unmarshalling request: proto: cannot parse invalid wire-format data");
  }

  // Field 3 (api_server_cert) just over the 4 MiB limit.
  Task big;
  // The content alone equals the limit of 4194304 bytes. Its one-byte tag and four-byte length put
  // the message 5 bytes over.
  big.set_api_server_cert(std::string(4 * 1024 * 1024, 'x'));
  Call(big, &status);
  EXPECT_EQ(status.error_code(), ::grpc::StatusCode::RESOURCE_EXHAUSTED);

  status = server_.RawCall("/kestrune.Kestrune/Other", "");
  EXPECT_EQ(status.error_code(), ::grpc::StatusCode::UNIMPLEMENTED);

  // The handler's first act is to log "got a new task", so an empty log shows that none of the
  // requests above reached it.
  EXPECT_TRUE(server_.Log().empty());
  EXPECT_FALSE(TreeExists());
}

// Zero bytes are a valid protobuf message with every field at its default. The request therefore
// parses, and it is the writer that refuses it: UNKNOWN, not INTERNAL.
TEST_F(MasterPKICallTest, EmptyRequestReachesTheHandlerAsAnEmptyTask) {
  ::grpc::Status status = server_.RawCall("/kestrune.Kestrune/MasterPKICall", "");
  EXPECT_EQ(status.error_code(), ::grpc::StatusCode::UNKNOWN);
  EXPECT_THAT(
      Summary(server_.Log(), "", false),
      ElementsAre("info got a new task", "error unable to write PKI tree with provided task"));
}

TEST_F(MasterPKICallTest, OverlappingDeliveriesLeaveOneWholeTree) {
  constexpr int kRounds = 5;
  constexpr int kCalls = 20;
  const auto a = ExpectedFiles(TreeA(true));
  const auto b = ExpectedFiles(TreeB());
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    // Holds each thread until all 20 have arrived, so that the calls really overlap.
    std::latch start(kCalls);
    std::vector<std::thread> calls;
    for (int i = 0; i < kCalls; ++i) {
      // The index is captured by value because the loop changes it while the threads run. Even
      // calls deliver the first tree and odd ones the second, ten of each per round.
      calls.emplace_back([&, i] {
        ::grpc::ClientContext context;
        Response response;
        start.arrive_and_wait();
        const ::grpc::Status status = server_.kestrune().MasterPKICall(
            &context, i % 2 == 0 ? TreeA(true) : TreeB(), &response);
        EXPECT_TRUE(status.ok()) << status.error_message();
        EXPECT_EQ(response.code(), 0U);
      });
    }
    for (std::thread& call : calls) call.join();

    // Which tree remains depends on which delivery wrote last, so either may match, but one must
    // match completely. A mixture leaves files in both lists.
    const auto not_a = FilesNotMatching(a);
    const auto not_b = FilesNotMatching(b);
    ASSERT_TRUE(not_a.empty() || not_b.empty())
        << "files not from the first tree: " << ::testing::PrintToString(not_a)
        << "; not from the second: " << ::testing::PrintToString(not_b);
  }
  // Each delivery was inspected as it installed its tree, the other tree's
  // keys (sa.key among them) just replaced: none warned.
  for (const auto& line : server_.Log()) {
    EXPECT_THAT(line.raw, Not(HasSubstr("installed PKI tree has problems")));
  }
  // Whole passes one after another; deliveries that waited together shared
  // one.
  const auto calls = testing::Systemctl().Calls();
  // Checked before the loop below, which takes the calls three at a time and would run past the
  // end on a remainder.
  ASSERT_EQ(calls.size() % 3, 0U);
  // Each round needs at least one pass that starts after its writes, so 5 rounds give at least 15
  // calls. Without any sharing, 100 deliveries would give 300.
  ASSERT_GE(calls.size(), 3U * kRounds);
  ASSERT_LE(calls.size(), 3U * kRounds * kCalls);
  // Compares each group of three with a whole pass, so two passes running at once would show up as
  // units out of order.
  for (size_t pass = 0; pass < calls.size(); pass += 3) {
    EXPECT_EQ(decltype(RestartPass())(calls.begin() + static_cast<std::ptrdiff_t>(pass),
                                      calls.begin() + static_cast<std::ptrdiff_t>(pass + 3)),
              RestartPass());
  }
}

TEST_F(MasterPKICallTest, HungRestartHoldsUpOnlyItsOwnCall) {
  testing::Systemctl().Hold();
  std::thread first([&] { EXPECT_EQ(Call(TreeA(true)).code(), 0U); });
  // Once systemctl has been called, the first delivery has finished its write. Without this wait
  // it might write after the second one and replace the files checked below.
  ASSERT_TRUE(testing::Eventually([] { return testing::Systemctl().Calls().size() == 1; }));

  // A later delivery writes and answers while the first waits for systemctl.
  const Task b_task = ToMasterPKITask(TestTree(1), /*newPKITree=*/true, /*withMtls=*/false);
  // This task carries no mTLS material and so waits for no restart pass. With it, the call would
  // block, since systemctl is held until the release below.
  EXPECT_EQ(Call(b_task).code(), 0U);
  const auto b = ExpectedFiles(b_task);
  EXPECT_THAT(FilesNotMatching(b), IsEmpty());

  testing::Systemctl().Release();
  first.join();
  EXPECT_EQ(testing::Systemctl().Calls(), RestartPass());
}

// A delivery that the writer accepts although its certificates and keys do
// not fit together is written and answered as usual, with one warning line.
TEST_F(MasterPKICallTest, FaultsTheWriterDoesNotSeeAreLoggedInOneWarning) {
  const auto& tree = TestTree(0);
  Task task = TreeA(true);
  task.set_task_id("faulty");
  // Right key and right CA, but a validity that ended a day ago, so expiry is its sole fault.
  task.set_api_server_cert(kestrune::testing::SignLeaf(tree, {.cn = "kube-apiserver",
                                                              .key = "apiserver.key",
                                                              .ca = "ca.crt",
                                                              .not_before = -48h,
                                                              .not_after = -24h}));
  // Signed by the etcd CA instead of ca.crt, so the certificate fits its key but does not verify.
  task.set_admin_cert(kestrune::testing::SignLeaf(
      tree, {.cn = "kube-admin", .key = "admin.key", .ca = "etcd/ca.crt"}));
  // Swaps two keys that are each well-formed, which yields two mismatches. Both are read from the
  // tree, not from the task, so the second line does not pick up the first one's change.
  task.set_scheduler_key(tree.Document("proxy.key"));
  task.set_proxy_key(tree.Document("scheduler.key"));

  const Response response = Call(task);
  EXPECT_EQ(response.code(), 0U);
  EXPECT_EQ(response.message(), "PKI tree is successfully written");
  // The expected files come from the altered task: the faulty documents are installed exactly as
  // delivered.
  EXPECT_THAT(FilesNotMatching(ExpectedFiles(task)), IsEmpty());
  EXPECT_EQ(testing::Systemctl().Calls(), RestartPass());
  const auto log = server_.Log();
  EXPECT_THAT(
      Summary(log, "faulty", true),
      ElementsAre("info got a new task", "info PKI tree is successfully written",
                  "warn installed PKI tree has problems", "info restarted zv-master-adm.service",
                  "info restarted zv-master-health.service",
                  "info restarted zv-registry-adm.service"));
  ASSERT_EQ(log.size(), 6U);
  // The match runs from the opening bracket to the end of the JSON object, so these four are the
  // complete list, in this order, and the last field of the line.
  EXPECT_THAT(log[2].raw,
              HasSubstr("\"problems\":[\"apiserver.crt: expired\",\"admin.crt: not-verified\","
                        "\"scheduler.key: key-mismatch\",\"proxy.key: key-mismatch\"]}"));
  EXPECT_THAT(log[2].raw, Not(HasSubstr("PRIVATE KEY")));
}

// Fills one task field at a time and looks at every mapped member, so a forgotten field and two
// swapped ones both fail.
TEST(GetWritePKITreeOptsTest, EachTaskFieldLandsInTheLayoutsMember) {
  for (const file::LayoutFile& file : file::LayoutFiles()) {
    if (file.field.empty()) continue;
    SCOPED_TRACE(file.path);
    Task task;
    // Reflection sets the field by the name in the layout. A name that the message lacks would
    // give a null descriptor, so the layout's names must match the message's fields.
    task.GetReflection()->SetString(
        &task, Task::descriptor()->FindFieldByName(std::string(file.field)), "document");
    const file::WritePKITreeOpts opts = getWritePKITreeOpts(task);
    for (const file::LayoutFile& other : file::LayoutFiles()) {
      if (other.source == nullptr) continue;
      // Compares member pointers rather than paths, so layout files that share a source member
      // would both expect the document. Every other member must stay empty.
      EXPECT_EQ(opts.*other.source, other.source == file.source ? "document" : "") << other.path;
    }
  }
}

}  // namespace
}  // namespace kestrune::grpc
