// The metrics endpoint, the audit trail and the reopening of the log files,
// end to end: the real binary in a private mount namespace with a fake
// systemctl, scraped with curl and read with the Prometheus client library's
// own parser.
#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <grpcpp/client_context.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "testing/clients.h"
#include "testing/daemon_fixture.h"
#include "testing/delivery.h"
#include "testing/files.h"
#include "testing/private_tree.h"
#include "testing/wait.h"

namespace kestrune::testing {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// These tests check what the daemon reports about its work: the metrics page, one audit record per
// delivery, and log files that survive rotation. A test starts the daemon with the settings from
// observed(), sends deliveries, then compares the samples from scrape() and the records from
// jsonLines() with what the client saw. Outside programs such as curl, openssl and Prometheus go
// through spawn() and run(), which pass results in files. A missing file reads here as no lines,
// while a torn line makes the JSON parser throw and so fails the test.
std::vector<json> jsonLines(const std::string& path) {
  std::vector<json> lines;
  std::istringstream text(ReadFile(path).value_or(""));
  for (std::string line; std::getline(text, line);) lines.push_back(json::parse(line));
  return lines;
}

// Starts `argv` (no shell) with its standard output and error into `out`
// and its standard input from `in` (when given); its pid, -1 when it cannot.
pid_t spawn(std::vector<std::string> argv, const std::string& out, const std::string& in = "",
            bool errorsToo = false) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // File actions run in the order they were added, so standard error must be duplicated after
  // standard output has been opened; the other way round it would follow the parent's output.
  if (errorsToo) posix_spawn_file_actions_adddup2(&actions, 1, 2);
  if (!in.empty()) posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
  // posix_spawn wants a null-terminated array of char pointers. These point into argv, which was
  // taken by value and so lives until the call returns.
  std::vector<char*> args;
  for (std::string& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn reports an error through its return value and leaves the pid unspecified on
  // failure, hence the explicit -1. It does not search PATH, so callers give full paths.
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Runs `argv` (no shell) with its standard output into `out` (and its
// standard error, with `errorsToo`), its standard input from `in` when
// given; its exit code.
int run(std::vector<std::string> argv, const std::string& out, const std::string& in = "",
        bool errorsToo = false) {
  const pid_t pid = spawn(std::move(argv), out, in, errorsToo);
  if (pid < 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  // Death by a signal also gives -1, so it cannot be taken for exit code 0.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// One scrape: sample name with its labels ("name{a=\"x\",b=\"y\"}", labels
// sorted) to value, as the Prometheus client library parses the exposition.
struct Scrape {
  // The parsed page by family name, each with its type and its samples as triples of name, labels
  // and value.
  json families;
  std::map<std::string, double> samples;
};

// The page is fetched to a file and turned into JSON by a Python script. Failures are recorded
// with EXPECT because the function returns a value, which rules out ASSERT. Each scrape overwrites
// the two files of the last.
Scrape scrape(const std::string& address, const std::string& dir) {
  Scrape result;
  const std::string text = dir + "/metrics.txt";
  // With -f curl exits non-zero on an HTTP error status, so an error page does not pass as
  // metrics.
  EXPECT_EQ(
      run({"/usr/bin/curl", "-sf", "--max-time", "10", "http://" + address + "/metrics"}, text), 0);
  const std::string parsed = dir + "/metrics.json";
  EXPECT_EQ(run({"/usr/bin/python3", KESTRUNE_PROMETHEUS_FAMILIES, text}, parsed), 0)
      << ReadFile(text).value_or("");
  result.families = json::parse(ReadFile(parsed).value_or(""));
  for (const auto& [name, family] : result.families.items()) {
    for (const json& sample : family["samples"]) {
      std::string key = sample[0];
      if (!sample[1].empty()) {
        std::vector<std::string> labels;
        // A JSON object here iterates in key order, which is what sorts the labels: outcome comes
        // before unit, whatever order the page has.
        for (const auto& [label, value] : sample[1].items()) {
          labels.push_back(label + "=\"" + value.get<std::string>() + "\"");
        }
        key += "{" + fmt::format("{}", fmt::join(labels, ",")) + "}";
      }
      // JSON has no NaN, so a null value is read back as one.
      result.samples[key] = sample[2].is_null() ? std::nan("") : sample[2].get<double>();
    }
  }
  return result;
}

double notAfterOf(const std::string& pem) {
  // The not-after time as openssl prints it in seconds since the epoch.
  const std::string file = ScratchDir() + "/cert.pem";
  std::ofstream(file) << pem;
  const std::string out = ScratchDir() + "/enddate.txt";
  run({"/usr/bin/openssl", "x509", "-noout", "-enddate", "-dateopt", "iso_8601", "-in", file}, out);
  std::string text = ReadFile(out).value_or("");  // notAfter=2026-12-15 10:00:00Z
  // This keeps what follows the equals sign, here the date and time.
  text = text.substr(text.find('=') + 1);
  // The structure starts zeroed because strptime sets only the fields its format names. The
  // trailing Z is left unread.
  std::tm tm{};
  strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &tm);
  // timegm reads the fields as UTC, as the Z says; mktime would shift them by the local time zone.
  return static_cast<double>(timegm(&tm));
}

class ObservabilityE2ETest : public DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    dir_ = Dir();
    // A port is picked for each test, before its daemon starts, so that the configuration and the
    // scrapes use the same address.
    metrics_address_ = "127.0.0.1:" + std::to_string(FreePort());
  }

  std::unique_ptr<Daemon> start(const std::string& extra) {
    return Start({.debug = true, .extra = extra});
  }

  // The text is built when called, so a test may change metrics_address_ first. The address is
  // quoted because an IPv6 one starts with a bracket, which YAML would read as a list.
  std::string observed() const {
    return fmt::format("metrics:\n  address: \"{}\"\naudit:\n  file: {}/audit.log\n",
                       metrics_address_, dir_);
  }

  std::string dir_;
  std::string metrics_address_;
};

TEST_F(ObservabilityE2ETest, MetricsAndAuditFollowDeliveriesAndTheTreeOnDisk) {
  auto daemon = start(observed());
  EXPECT_TRUE(daemon->WaitForLog("serving metrics at " + metrics_address_, 5s));

  Scrape first = scrape(metrics_address_, dir_);
  // The families must be on the page before the first delivery, so that a dashboard or an alert
  // finds them on a fresh node.
  for (const char* family :
       {"kestrune_build_info", "kestrune_grpc_transport", "kestrune_deliveries",
        "kestrune_delivery_duration_seconds", "kestrune_last_successful_delivery_timestamp_seconds",
        "kestrune_unit_restarts", "kestrune_audit_write_failures",
        "kestrune_certificate_expiry_timestamp_seconds", "kestrune_tree_problems"}) {
    EXPECT_TRUE(first.families.contains(family)) << family << "\n" << first.families.dump(1);
  }
  // The parser drops the _total suffix from a counter's family name, while the samples below keep
  // it.
  EXPECT_EQ(first.families["kestrune_deliveries"]["type"], "counter");
  EXPECT_EQ(first.families["kestrune_delivery_duration_seconds"]["type"], "histogram");
  EXPECT_EQ(first.samples["kestrune_grpc_transport{transport=\"clear_text\"}"], 1);
  EXPECT_EQ(first.samples["kestrune_grpc_transport{transport=\"mutual_tls\"}"], 0);
  EXPECT_EQ(first.samples["kestrune_deliveries_total{result=\"written\"}"], 0);

  // Written, with its restarts.
  const Delivery good = NewDelivery("good");
  ASSERT_TRUE(Deliver(Dial(daemon->address()), good.task).ok());
  // Refused by a check.
  kestrune::MasterPKITask refused = good.task;
  refused.set_task_id("refused");
  // The proxy certificate is replaced by the scheduler's, which gives the checks something to
  // refuse before a file is written.
  refused.set_proxy_cert(good.task.scheduler_cert());
  const ::grpc::Status refused_status = Deliver(Dial(daemon->address()), refused);
  ASSERT_FALSE(refused_status.ok());
  // Failed writing: a directory where a certificate belongs.
  fs::remove("/etc/kubernetes/pki/etcd/server.crt");
  // A directory under the certificate's name cannot be replaced by a file, so this delivery passes
  // the checks and fails while writing.
  fs::create_directory("/etc/kubernetes/pki/etcd/server.crt");
  kestrune::MasterPKITask failed = good.task;
  failed.set_task_id("failed");
  const ::grpc::Status failed_status = Deliver(Dial(daemon->address()), failed);
  ASSERT_FALSE(failed_status.ok());
  fs::remove("/etc/kubernetes/pki/etcd/server.crt");

  Scrape second = scrape(metrics_address_, dir_);
  EXPECT_EQ(second.samples["kestrune_deliveries_total{result=\"written\"}"], 1);
  EXPECT_EQ(second.samples["kestrune_deliveries_total{result=\"refused\"}"], 1);
  EXPECT_EQ(second.samples["kestrune_deliveries_total{result=\"write_failed\"}"], 1);
  // One written, one refused and one failed delivery: the duration is observed for each result,
  // not just for success.
  EXPECT_EQ(second.samples["kestrune_delivery_duration_seconds_count"], 3);
  // Only the first changed a file: the two after it wrote the same bytes up
  // to where they stopped, and keep no generation.
  EXPECT_EQ(second.samples["kestrune_generations_kept"], 1);
  EXPECT_EQ(second.samples["kestrune_generation_failures_total"], 0);
  EXPECT_GT(second.samples["kestrune_last_successful_delivery_timestamp_seconds"], 0);
  EXPECT_EQ(
      second.samples
          ["kestrune_unit_restarts_total{outcome=\"success\",unit=\"zv-master-adm.service\"}"],
      1);
  EXPECT_EQ(second.samples["kestrune_certificate_expiry_timestamp_seconds{file=\"apiserver.crt\"}"],
            notAfterOf(good.task.api_server_cert()));

  // A certificate replaced by hand shows at the next scrape.
  CertOptions shorter{
      .cn = "kube-apiserver", .not_after = std::chrono::days(3), .key_pem = SharedRsaKeyPem()};
  const std::string replacement = NewCert(shorter).cert_pem;
  std::ofstream("/etc/kubernetes/pki/apiserver.crt", std::ios::trunc) << replacement;
  // No delivery happens in between, so the new expiry can only come from the file on disk.
  Scrape third = scrape(metrics_address_, dir_);
  EXPECT_EQ(third.samples["kestrune_certificate_expiry_timestamp_seconds{file=\"apiserver.crt\"}"],
            notAfterOf(replacement));

  // The audit trail, one line per delivery.
  const std::vector<json> audit = jsonLines(dir_ + "/audit.log");
  // This is fatal on a wrong count, because the records are indexed below in the order of the
  // deliveries.
  ASSERT_EQ(audit.size(), 3u);
  EXPECT_EQ(audit[0]["task_id"], "good");
  EXPECT_EQ(audit[0]["result"], "written");
  EXPECT_EQ(audit[0]["new_pki_tree"], true);
  EXPECT_THAT(audit[0]["peer"].get<std::string>(), HasSubstr("127.0.0.1:"));
  EXPECT_FALSE(audit[0].contains("error"));
  EXPECT_EQ(audit[0]["files"].size(), 44u);
  EXPECT_EQ(audit[0]["restarts"].size(), 3u);
  EXPECT_EQ(audit[1]["task_id"], "refused");
  EXPECT_EQ(audit[1]["result"], "refused");
  // The record carries the same text the client received, so an operator can match one to the
  // other.
  EXPECT_EQ(audit[1]["error"], refused_status.error_message());
  EXPECT_EQ(audit[1]["restarts"], json::array());
  EXPECT_EQ(audit[2]["result"], "write_failed");
  EXPECT_EQ(audit[2]["error"], failed_status.error_message());
  const std::string all = ReadFile(dir_ + "/audit.log").value_or("");
  // PEM blocks open with BEGIN, so its absence shows that no certificate or key was copied into
  // the trail.
  EXPECT_THAT(all, ::testing::Not(HasSubstr("BEGIN")));
  EXPECT_TRUE(daemon->Stop());
}

// Over mutual TLS the record names the client's certificate.
TEST_F(ObservabilityE2ETest, MutualTLSRecordsTheClientCertificate) {
  const Delivery delivery = NewDelivery("first");
  auto daemon = start(observed());
  // The first delivery goes over clear text, where the client shows no certificate; the helper
  // then brings the daemon back on mutual TLS for the second.
  ASSERT_NO_FATAL_FAILURE(DeliverThenServeMutualTLS(
      *daemon, [&] { ASSERT_TRUE(Deliver(Dial(daemon->address()), delivery.task).ok()); },
      delivery.cluster_ca, "mtls-cluster-ca", delivery.client));
  // The transport gauge has to change with the restart.
  EXPECT_EQ(
      scrape(metrics_address_, dir_).samples["kestrune_grpc_transport{transport=\"mutual_tls\"}"],
      1);
  auto channel = Dial(daemon->address(), MTLSClient(delivery, &delivery.client));
  kestrune::MasterPKITask task = delivery.task;
  task.set_task_id("second");
  ASSERT_TRUE(Deliver(channel, task).ok());

  const std::string pem = dir_ + "/client.pem";
  std::ofstream(pem) << delivery.client.cert_pem;
  const std::string out = dir_ + "/fingerprint.txt";
  ASSERT_EQ(run({"/usr/bin/openssl", "x509", "-noout", "-fingerprint", "-sha256", "-in", pem}, out),
            0);
  std::string fingerprint = ReadFile(out).value_or("");  // sha256 Fingerprint=AB:CD:...
  fingerprint = fingerprint.substr(fingerprint.find('=') + 1);
  // openssl prints pairs of upper-case digits with colons between them, and the record holds plain
  // lower-case hex: "AB:CD" becomes "abcd". The line's newline goes as well.
  std::erase(fingerprint, ':');
  std::erase(fingerprint, '\n');
  std::ranges::transform(fingerprint, fingerprint.begin(), ::tolower);

  const std::vector<json> audit = jsonLines(dir_ + "/audit.log");
  ASSERT_EQ(audit.size(), 2u);
  // The clear-text delivery has no such field at all, rather than an empty one.
  EXPECT_FALSE(audit[0].contains("client_subject"));
  EXPECT_EQ(audit[1]["task_id"], "second");
  EXPECT_EQ(audit[1]["client_subject"], "CN=mtls-client-masters");
  // The expected value comes from openssl, so the daemon's own hashing is not compared with
  // itself.
  EXPECT_EQ(audit[1]["client_sha256"], fingerprint);
  EXPECT_THAT(audit[1]["peer"].get<std::string>(), HasSubstr("127.0.0.1:"));
  EXPECT_TRUE(daemon->Stop());
}

TEST_F(ObservabilityE2ETest, TheAuditLineOutlivesAKillRightAfterTheAnswer) {
  auto daemon = start(observed());
  const Delivery delivery = NewDelivery("killed");
  ASSERT_TRUE(Deliver(Dial(daemon->address()), delivery.task).ok());
  // SIGKILL cannot be caught, so nothing can be written out on the way down: the record must be in
  // the file by the time the client has its answer.
  daemon->Signal(SIGKILL);
  // The process has to be gone before the file is read, so that it cannot add the line late.
  daemon->Wait(10s);
  const std::vector<json> audit = jsonLines(dir_ + "/audit.log");
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0]["task_id"], "killed");
  EXPECT_EQ(audit[0]["result"], "written");
}

TEST_F(ObservabilityE2ETest, SighupReopensTheLogAndAuditFilesWhileServing) {
  auto daemon = start(observed());
  const Delivery delivery = NewDelivery("rotation");
  kestrune::MasterPKITask task = delivery.task;
  // No mTLS material: no restarts, short calls.
  for (const char* field :
       {"mtls_cluster_ca_cert", "mtls_cluster_ca_key", "mtls_server_masters_cert",
        "mtls_server_masters_key", "mtls_client_masters_cert", "mtls_client_masters_key",
        "mtls_api_hosts_ca_cert"}) {
    // Reflection clears each field by its name, so one loop serves for all seven.
    task.GetReflection()->ClearField(&task, task.GetDescriptor()->FindFieldByName(field));
  }

  // Rotations come after 10, 20 and 30 answers, which leaves ten calls to reach the last pair of
  // files.
  constexpr int kCalls = 40;
  std::atomic<int> answered{0};
  std::thread calls([&] {
    // The thread changes its own copy of the task, and gives each call a different ID so that a
    // lost or doubled record can be named.
    kestrune::MasterPKITask each = task;
    for (int i = 0; i < kCalls; ++i) {
      each.set_task_id("call-" + std::to_string(i));
      if (Deliver(Dial(daemon->address()), each).ok()) ++answered;
    }
  });
  for (int round = 1; round <= 3; ++round) {
    // Each round has its own 60-second limit, so stalled deliveries end in a failure message and
    // not in an endless loop.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (answered < round * 10 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
    EXPECT_GE(answered, round * 10) << "deliveries stalled before rotation " << round;
    // The files are renamed before the signal. The daemon goes on writing to the renamed files
    // through its open descriptors until SIGHUP makes it open the old names again, which creates
    // new files.
    fs::rename(dir_ + "/kestrune.log", fmt::format("{}/kestrune.log.{}", dir_, round));
    fs::rename(dir_ + "/audit.log", fmt::format("{}/audit.log.{}", dir_, round));
    daemon->Signal(SIGHUP);
    // Waiting here keeps the next round's renames from overtaking this reopening.
    EXPECT_TRUE(daemon->WaitForLog("reopened the log and audit files", 10s)) << round;
  }
  calls.join();
  // The counts below assume that all calls succeeded, so a failed one ends the test here.
  ASSERT_EQ(answered, kCalls);
  EXPECT_TRUE(Check(Dial(daemon->address())).serving);

  // Every line whole, in exactly one file, none lost.
  std::multiset<std::string> audited, logged;
  // The empty suffix stands for the files in use after the last rotation.
  for (const std::string suffix : {".1", ".2", ".3", ""}) {
    for (const json& line : jsonLines(dir_ + "/audit.log" + suffix))
      audited.insert(line["task_id"]);
    for (const json& line : jsonLines(dir_ + "/kestrune.log" + suffix)) {
      if (line["msg"] == "got a new task") logged.insert(line["task_id"]);
    }
    // Every file must hold records, which shows that each rotation happened in the middle of the
    // traffic.
    EXPECT_FALSE(ReadFile(dir_ + "/audit.log" + suffix).value_or("").empty()) << suffix;
  }
  std::multiset<std::string> want;
  for (int i = 0; i < kCalls; ++i) want.insert("call-" + std::to_string(i));
  // Multisets are compared, so a record written to two files fails just as a missing one does.
  EXPECT_EQ(audited, want);
  EXPECT_EQ(logged, want);

  daemon->Signal(SIGTERM);
  const auto status = daemon->Wait(30s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

// How many requests the audit lines account for: one per delivery record,
// `count` per summary record.
long accountedRequests(const std::vector<json>& lines) {
  long total = 0;
  // A record without a count stands for one request: two plain records and a summary with count 5
  // make 7.
  for (const json& line : lines) total += line.value("count", 1L);
  return total;
}

// The smallest refused delivery (an empty task) sent as fast as four threads
// can from one address, with one genuine delivery amid the flood. The trail
// keeps a few whole records per second and counts the rest in one summary
// per second; the written delivery keeps its whole record.
TEST_F(ObservabilityE2ETest, ARefusalFloodIsSummarisedOncePerSecond) {
  auto daemon = start(observed());
  const std::string audit = dir_ + "/audit.log";
  // An installed tree, as on a node: every file a refusal was due to write
  // exists.
  const Delivery good = NewDelivery("amid-the-flood");
  ASSERT_TRUE(Deliver(Dial(daemon->address()), good.task).ok());
  constexpr int kThreads = 4;
  constexpr auto kFlood = 6s;
  std::atomic<bool> stop{false};
  std::atomic<long> refused{0};
  std::vector<std::thread> threads;
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      // Each thread keeps one channel for all its calls, so the flood is not slowed by connecting
      // anew each time.
      const auto channel = Dial(daemon->address());
      while (!stop) {
        // An empty task is refused with UNKNOWN, and just that code is counted, so a call that
        // failed in some other way does not raise the number the trail must match.
        if (Deliver(channel, kestrune::MasterPKITask{}).error_code() == ::grpc::StatusCode::UNKNOWN)
          ++refused;
      }
    });
  }
  // The genuine delivery goes out halfway, 3 seconds in, when summaries are already being written.
  std::this_thread::sleep_for(kFlood / 2);
  const auto genuine = std::chrono::steady_clock::now();
  EXPECT_TRUE(Deliver(Dial(daemon->address()), good.task).ok());
  const double genuine_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - genuine).count();
  std::this_thread::sleep_for(kFlood / 2);
  stop = true;
  // After the joins the refusal count is final, including calls that were still under way when
  // stop was set.
  for (std::thread& thread : threads) thread.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  // Every request is accounted for once the last second's summary is out.
  std::vector<json> lines;
  // The total is the refusals plus two genuine deliveries, one before the flood and one amid it.
  // Polling allows up to 100 waits of 100 ms, about 10 seconds. The list starts empty, so the file
  // is read at least once.
  for (int i = 0; i < 100 && accountedRequests(lines) != refused + 2; ++i) {
    std::this_thread::sleep_for(100ms);
    lines = jsonLines(audit);
  }
  ASSERT_EQ(accountedRequests(lines), refused + 2);

  size_t refusal_bytes = 0;
  long whole_refusals = 0;
  long summaries = 0;
  int written_whole = 0;
  for (const json& line : lines) {
    if (line["result"] == "written") {
      EXPECT_EQ(line["task_id"], "amid-the-flood");
      // A genuine record counts as whole only with its 44 files and 3 restarts, which shows that
      // it was not shortened under load.
      if (line["files"].size() == 44u && line["restarts"].size() == 3u) ++written_whole;
      continue;
    }
    // One byte is added for the newline. Genuine records were skipped above, so the sum is the
    // cost of the refusals alone.
    refusal_bytes += line.dump().size() + 1;
    if (line["result"] == "summary") {
      ++summaries;
      // The summary's peer has no port, because it covers all the connections from one address.
      EXPECT_EQ(line["peer"], "ipv4:127.0.0.1") << line;
      // The breakdown by result must name refusals only and add up to the summary's own count.
      EXPECT_EQ(line["results"], json({{"refused", line["count"]}})) << line;
      // The time stamps are compared as text, which follows time as long as both have the same
      // fixed layout.
      EXPECT_LE(line["ts"].get<std::string>(), line["last_ts"].get<std::string>()) << line;
    } else {
      ++whole_refusals;
      EXPECT_EQ(line["result"], "refused") << line;
      EXPECT_EQ(line["files"], json::array()) << line;  // nothing was written
    }
  }
  EXPECT_EQ(written_whole, 2);
  // A few whole records and one summary per second, with a second's slack
  // at either end of the flood.
  const long windows = static_cast<long>(seconds) + 2;
  EXPECT_LE(summaries, windows);
  EXPECT_LE(whole_refusals, 3 * windows);
  // The figures are printed for the reader and not checked, since they depend on the machine.
  std::cout << fmt::format(
      "[figures] refusal flood: {} refused in {:.1f} s ({:.0f}/s) from {} threads; audit "
      "{} bytes for them: {:.0f} bytes/s, {:.1f} MB/hour; {} whole records, {} summaries; a "
      "genuine delivery amid the flood took {:.0f} ms\n",
      refused.load(), seconds, static_cast<double>(refused) / seconds, kThreads, refusal_bytes,
      static_cast<double>(refusal_bytes) / seconds,
      static_cast<double>(refusal_bytes) / seconds * 3600 / 1e6, whole_refusals, summaries,
      genuine_ms);
  EXPECT_TRUE(daemon->Stop());
}

TEST_F(ObservabilityE2ETest, WithoutTheKeysNothingIsServedAndSighupOnlyReopensTheLog) {
  auto daemon = start("");
  // Exit code 7 is curl's failure to connect: nothing listens on the address, as opposed to a
  // server that answers with an error.
  EXPECT_EQ(
      run({"/usr/bin/curl", "-sf", "--max-time", "5", "http://" + metrics_address_ + "/metrics"},
          dir_ + "/none.txt"),
      7)
      << "connection refused";
  fs::rename(dir_ + "/kestrune.log", dir_ + "/kestrune.log.1");
  daemon->Signal(SIGHUP);
  EXPECT_TRUE(daemon->WaitForLog("reopened the log and audit files", 10s));
  EXPECT_TRUE(Check(Dial(daemon->address())).serving);
  // The renamed file holds what was logged from the start up to the rotation, so a metrics server
  // mentioned at startup would show here.
  EXPECT_THAT(ReadFile(dir_ + "/kestrune.log.1").value_or(""),
              ::testing::Not(HasSubstr("metrics")));
  daemon->Signal(SIGTERM);
  const auto status = daemon->Wait(30s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

TEST_F(ObservabilityE2ETest, ATakenMetricsAddressFailsTheStart) {
  auto holder = start(observed());  // holds the metrics address
  // The second daemon gets its own directory, so its log is not mixed with that of the first,
  // which must keep running to hold the address.
  fs::create_directories(dir_ + "/second");
  Daemon second({.dir = dir_ + "/second",
                 .debug = true,
                 .extra = fmt::format("metrics:\n  address: \"{}\"\n", metrics_address_)});
  const auto status = second.Wait(30s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1);
  // An address that cannot be bound is fatal to the whole start; the daemon does not go on without
  // its metrics.
  EXPECT_THAT(second.Log(), HasSubstr("\"msg\":\"error starting kestrune app\""));
  EXPECT_THAT(second.Log(), HasSubstr("error starting metrics server: failed to listen on " +
                                      metrics_address_ + ": address already in use"));
}

// An address that is not host:port ends the start at the configuration,
// before anything listens.
TEST_F(ObservabilityE2ETest, AMetricsAddressThatIsNotHostAndPortIsRefusedWithTheConfiguration) {
  // The host is a name and not an address, which is the part the message complains about.
  Daemon daemon({.dir = dir_, .extra = "metrics:\n  address: \"master-1:9463\"\n"});
  const auto status = daemon.Wait(30s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1);
  // The whole of standard error is compared, so not even the line about the loaded configuration
  // may come before the refusal.
  EXPECT_EQ(daemon.Stderr(),
            "application is exiting after error: metrics.address \"master-1:9463\": host "
            "\"master-1\" is not an IPv4 address, an IPv6 address in brackets or localhost\n");
}

// On an IPv6 address, the page passes Prometheus's own linter and a real
// Prometheus server scrapes it.
TEST_F(ObservabilityE2ETest, PrometheusScrapesItOverIPv6) {
  // The IPv4 address from SetUp is replaced before observed() puts it into the configuration.
  metrics_address_ = fmt::format("[::1]:{}", FreePort());
  auto daemon = start(observed());
  ASSERT_TRUE(daemon->WaitForLog("serving metrics at " + metrics_address_, 5s));
  const std::string page = dir_ + "/page.txt";
  // With -g curl leaves brackets in the URL alone; without it they would be read as a range
  // pattern.
  ASSERT_EQ(run({"/usr/bin/curl", "-sfg", "--max-time", "10", "http://" + metrics_address_ + "/metrics"},
                page),
            0);
  const std::string lint = dir_ + "/lint.txt";
  // promtool reads the page from standard input, and its complaints are collected from both output
  // streams for the failure message.
  EXPECT_EQ(run({"/usr/bin/promtool", "check", "metrics"}, lint, page, /*errorsToo=*/true), 0)
      << ReadFile(lint).value_or("");

  const std::string config = dir_ + "/prometheus.yml";
  // The one-second interval brings the first scrape soon after Prometheus starts.
  std::ofstream(config) << fmt::format(
      "global:\n  scrape_interval: 1s\nscrape_configs:\n  - job_name: kestrune\n"
      "    static_configs:\n      - targets: ['{}']\n",
      metrics_address_);
  const std::string web = fmt::format("127.0.0.1:{}", FreePort());
  const std::string log = dir_ + "/prometheus.log";
  // This uses spawn and not run, because the server has to stay up while it is queried.
  const pid_t prometheus =
      spawn({"/usr/bin/prometheus", "--config.file=" + config,
             "--storage.tsdb.path=" + dir_ + "/tsdb", "--web.listen-address=" + web},
            log, "", /*errorsToo=*/true);
  // This must be fatal: with a pid of -1 the kill at the end would signal every process the test
  // may reach.
  ASSERT_GT(prometheus, 0);
  // The value of `query` in Prometheus, once it has one.
  const auto value = [&](const std::string& query) -> std::string {
    const std::string out = dir_ + "/query.json";
    // The query goes into the URL as it is, so callers pass it already percent-encoded.
    if (run({"/usr/bin/curl", "-sf", "--max-time", "5", "http://" + web + "/api/v1/query?query=" + query},
            out) != 0) {
      return "";
    }
    // Exceptions are turned off, so an answer that is not JSON comes back as discarded and counts
    // as no value yet.
    const json answer = json::parse(ReadFile(out).value_or(""), nullptr, false);
    if (answer.is_discarded() || answer["data"]["result"].empty()) return "";
    // Prometheus gives each result as a pair of time and value, the value being a string; index 1
    // picks it.
    return answer["data"]["result"][0]["value"][1].get<std::string>();
  };
  // Decoded, the query is up{job="kestrune"}, which Prometheus sets to 1 when its latest scrape of
  // the target succeeded.
  const bool scraped = Eventually([&] { return value("up%7Bjob%3D%22kestrune%22%7D") == "1"; }, 60s);
  // This is not fatal, so that the server is stopped below in either case.
  EXPECT_TRUE(scraped) << ReadFile(log).value_or("");
  if (scraped) {
    EXPECT_EQ(value("kestrune_deliveries_total%7Bresult%3D%22written%22%7D"), "0");
  }
  ::kill(prometheus, SIGTERM);
  // The exit is collected here, so that no zombie is left and the server has finished with its
  // files before the test ends.
  waitpid(prometheus, nullptr, 0);
}

}  // namespace
}  // namespace kestrune::testing
