// The allow-list end to end: the real binary with an "allow" section, real
// clients over mutual TLS and in clear text, and the list swapped by SIGHUP
// while deliveries run.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <string_view>
#include <thread>

#include "internal/pkg/allow/allow.h"
#include "testing/clients.h"
#include "testing/daemon_fixture.h"
#include "testing/delivery.h"
#include "testing/files.h"
#include "testing/port.h"
#include "testing/testpki_task.h"
#include "testing/wait.h"

namespace kestrune::testing {
namespace {

using namespace std::chrono_literals;

const Delivery& delivery() {
  static const Delivery* const shared = new Delivery(NewDelivery("allow-task"));
  return *shared;
}

// The clients of the table, each a certificate the daemon's transport
// accepts but for `expired`.
struct Clients {
  KeyPair masters;   // "mtls-client-masters" of the cluster CA
  KeyPair api_host;  // "api-host" of the API-hosts CA
  KeyPair named;     // a peer of the cluster CA with DNS and URI names
  KeyPair expired;   // the masters' name, chain-valid but expired
};

const Clients& clients() {
  static const Clients* const shared = [] {
    const Delivery& d = delivery();
    return new Clients{
        .masters = d.client,
        .api_host = d.api_hosts_client,
        .named = NewCert({.cn = "dovrane-peer",
                          .client_auth = true,
                          .alt_names = "DNS:peer.example.org,URI:spiffe://zv/dovrane"},
                         &d.cluster_ca),
        .expired = NewCert({.cn = "mtls-client-masters",
                            .client_auth = true,
                            .not_before = -std::chrono::days(30),
                            .not_after = -std::chrono::days(1)},
                           &d.cluster_ca),
    };
  }();
  return *shared;
}

std::string sha256Of(const KeyPair& pair, bool of_key) {
  auto who = allow::IdentityOfCertificate(pair.cert_pem);
  EXPECT_TRUE(who.has_value());
  return of_key ? who->Cert->KeySHA256 : who->Cert->SHA256;
}

// Puts the node's mutual-TLS material in place, as an earlier delivery would
// have, so that the daemon starts serving mutual TLS.
void installMutualTLS() {
  const Delivery& d = delivery();
  const std::string dir = "/etc/kubernetes/pki/mtls/";
  std::filesystem::create_directories(dir);
  PutFile(dir + "mtls-cluster-ca.crt", d.cluster_ca.cert_pem, 0644);
  PutFile(dir + "mtls-api-hosts-ca.crt", d.api_hosts_ca.cert_pem, 0644);
  PutFile(dir + "mtls-ca-bundle.crt", d.cluster_ca.cert_pem + "\n" + d.api_hosts_ca.cert_pem, 0644);
  PutFile(dir + "mtls-server-masters.crt", d.server.cert_pem, 0644);
  PutFile(dir + "mtls-server-masters.key", d.server.key_pem, 0600);
}

// How many times `needle` occurs in `text`.
int countOf(std::string_view text, std::string_view needle) {
  int count = 0;
  for (size_t at = text.find(needle); at != std::string_view::npos;
       at = text.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

std::shared_ptr<::grpc::Channel> dialAs(const std::string& address, const KeyPair& client) {
  return Dial(address, MTLSClient(delivery(), &client));
}

class AllowE2ETest : public DaemonTest {
 protected:
  // The outcome of one delivery: "written", "denied: <message>" or the
  // status of any other failure.
  static std::string deliverOnce(const std::shared_ptr<::grpc::Channel>& channel) {
    MasterPKIResponse response;
    const ::grpc::Status status = Deliver(channel, delivery().task, &response);
    if (status.ok())
      return response.code() == 0 ? "written" : "code " + std::to_string(response.code());
    if (status.error_code() == ::grpc::StatusCode::PERMISSION_DENIED) {
      return "denied: " + status.error_message();
    }
    return "status " + std::to_string(status.error_code()) + ": " + status.error_message();
  }
};

TEST_F(AllowE2ETest, UnderMutualTLSOnlyTheClientsARuleNamesDeliver) {
  const Clients& c = clients();
  const std::string denied_masters =
      "denied: client CN=mtls-client-masters is not allowed to deliver";
  const std::string denied_api_host = "denied: client CN=api-host is not allowed to deliver";
  const std::string denied_named = "denied: client CN=dovrane-peer is not allowed to deliver";
  struct Case {
    std::string name;
    std::string rule;                         // one entry of allow.clients, YAML flow mapping
    std::map<std::string, std::string> want;  // by client: its outcome
  };
  const std::vector<Case> cases = {
      {"by CN",
       "{cn: mtls-client-masters}",
       {{"masters", "written"}, {"api_host", denied_api_host}, {"named", denied_named}}},
      {"by DNS name",
       "{dns: peer.example.org}",
       {{"masters", denied_masters}, {"api_host", denied_api_host}, {"named", "written"}}},
      {"by URI",
       "{uri: \"spiffe://zv/dovrane\"}",
       {{"masters", denied_masters}, {"api_host", denied_api_host}, {"named", "written"}}},
      {"by fingerprint",
       "{sha256: " + sha256Of(c.api_host, false) + "}",
       {{"masters", denied_masters}, {"api_host", "written"}, {"named", denied_named}}},
      {"by key fingerprint",
       "{key_sha256: " + sha256Of(c.named, true) + "}",
       {{"masters", denied_masters}, {"api_host", denied_api_host}, {"named", "written"}}},
      {"by CA",
       "{ca: api-hosts}",
       {{"masters", denied_masters}, {"api_host", "written"}, {"named", denied_named}}},
      {"by CN and CA",
       "{cn: api-host, ca: cluster}",
       {{"masters", denied_masters}, {"api_host", denied_api_host}, {"named", denied_named}}},
  };
  const std::map<std::string, const KeyPair*> by_name = {
      {"masters", &c.masters}, {"api_host", &c.api_host}, {"named", &c.named}};
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    installMutualTLS();
    Systemctl().Reset();
    auto daemon = Start({.debug = true, .extra = "allow:\n  clients:\n    - " + test.rule + "\n"});
    ASSERT_TRUE(daemon->WaitForLog("deliveries are limited by the allow-list", 10s));
    for (const auto& [name, want] : test.want) {
      SCOPED_TRACE(name);
      const auto channel = dialAs(daemon->address(), *by_name.at(name));
      // Health stays open to every client the transport accepts.
      EXPECT_TRUE(Serving(channel));
      EXPECT_EQ(deliverOnce(channel), want);
    }
    // Only the allowed client's delivery reached the tree; a refusal wrote
    // and restarted nothing.
    const bool any_written = std::ranges::any_of(
        test.want, [](const auto& outcome) { return outcome.second == "written"; });
    EXPECT_EQ(ReadFile("/etc/kubernetes/pki/apiserver.crt").has_value(), any_written);
    EXPECT_EQ(Systemctl().Calls().size(), any_written ? 3u : 0u);
    // The expired certificate is turned away by the transport, as without a list.
    const CheckResult expired = Check(dialAs(daemon->address(), c.expired), 5s);
    EXPECT_EQ(expired.status.error_code(), ::grpc::StatusCode::UNAVAILABLE);
    Stop(*daemon);
    std::filesystem::remove_all("/etc/kubernetes/pki");
  }
}

// The metrics page at `address`, fetched with curl.
std::string scrapeMetrics(const std::string& address) {
  std::string text;
  FILE* curl =
      ::popen(("/usr/bin/curl -sf --max-time 10 http://" + address + "/metrics").c_str(), "r");
  if (curl == nullptr) return text;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, curl)) > 0;) text.append(buffer, n);
  ::pclose(curl);
  return text;
}

TEST_F(AllowE2ETest, ARefusalIsLoggedOncePerClientAndMinuteCountedAndRecorded) {
  installMutualTLS();
  const std::string metrics = "127.0.0.1:" + std::to_string(FreePort());
  const std::string audit = Dir() + "/audit.log";
  auto daemon = Start({.debug = true,
                       .extra = "allow:\n  clients:\n    - {cn: nobody}\nmetrics:\n  address: \"" +
                                metrics + "\"\naudit:\n  file: " + audit + "\n"});
  const auto channel = dialAs(daemon->address(), clients().masters);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(deliverOnce(channel),
              "denied: client CN=mtls-client-masters is not allowed to deliver");
  }
  ASSERT_TRUE(daemon->WaitForLog("client is not allowed to deliver", 10s));
  const std::string log = daemon->Log();
  size_t warnings = 0;
  for (size_t at = log.find("client is not allowed to deliver"); at != std::string::npos;
       at = log.find("client is not allowed to deliver", at + 1)) {
    ++warnings;
  }
  EXPECT_EQ(warnings, 1u) << log;
  EXPECT_NE(log.find("\"client\":\"CN=mtls-client-masters\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"client_sha256\":\"" + sha256Of(clients().masters, false) + "\""),
            std::string::npos)
      << log;
  // The handler never saw the calls.
  EXPECT_EQ(log.find("got a new task"), std::string::npos) << log;

  const std::string page = scrapeMetrics(metrics);
  EXPECT_NE(page.find("kestrune_deliveries_total{result=\"denied\"} 3"), std::string::npos) << page;
  const std::string trail = ReadFile(audit).value_or("");
  EXPECT_NE(trail.find("\"client_subject\":\"CN=mtls-client-masters\",\"client_sha256\":\"" +
                       sha256Of(clients().masters, false) + "\""),
            std::string::npos)
      << trail;
  EXPECT_NE(trail.find("\"result\":\"denied\",\"error\":\"client CN=mtls-client-masters is not "
                       "allowed to deliver\""),
            std::string::npos)
      << trail;
  Stop(*daemon);
}

TEST_F(AllowE2ETest, InClearTextOnlyTheListedNetworksDeliver) {
  // Listening on every address of both families: the IPv4 client comes from
  // 127.0.0.1, the IPv6 one from ::1, which an IPv4-only rule does not cover.
  auto daemon =
      Start({.debug = true, .ip = "[::]", .extra = "allow:\n  networks: [127.0.0.0/8]\n"});
  const std::string port = daemon->address().substr(daemon->address().rfind(':') + 1);
  const auto from_v6 = Dial("[::1]:" + port);
  ASSERT_TRUE(Serving(from_v6));
  EXPECT_EQ(deliverOnce(from_v6), "denied: client ::1 is not allowed to deliver");
  EXPECT_FALSE(ReadFile("/etc/kubernetes/pki/apiserver.crt").has_value());
  EXPECT_EQ(deliverOnce(Dial("127.0.0.1:" + port)), "written");
  EXPECT_EQ(ReadFile("/etc/kubernetes/pki/apiserver.crt"), delivery().task.api_server_cert());
  Stop(*daemon);
}

TEST_F(AllowE2ETest, SIGHUPSwapsTheListWhileDeliveriesRun) {
  installMutualTLS();
  const std::string list_a = "allow:\n  clients:\n    - {cn: mtls-client-masters}\n";
  const std::string list_b = "allow:\n  clients:\n    - {ca: api-hosts}\n";
  auto daemon = Start({.debug = true, .extra = list_a});
  const std::string config = Dir() + "/kestrune.yaml";
  const std::string base = ReadFile(config).value();
  const std::string head = base.substr(0, base.find("allow:"));

  // Masters and the API host are each let in by one list; the named peer by neither.
  const Clients& c = clients();
  struct Tally {
    std::atomic<int> written{0};
    std::atomic<int> denied{0};
    std::atomic<int> other{0};
  };
  const auto calls = [](const Tally& tally) {
    return tally.written + tally.denied + tally.other;
  };
  std::map<std::string, Tally> tallies;
  tallies["masters"];
  tallies["api_host"];
  tallies["named"];
  std::atomic<bool> done{false};
  const auto run = [&](const KeyPair& client, Tally& tally) {
    const auto channel = dialAs(daemon->address(), client);
    while (!done) {
      const std::string outcome = deliverOnce(channel);
      if (outcome == "written") {
        ++tally.written;
      } else if (outcome.starts_with("denied: ")) {
        ++tally.denied;
      } else {
        ADD_FAILURE() << outcome;
        ++tally.other;
      }
    }
  };
  // Every client calls twice more: the second call at least started, and was
  // admitted, under the list in use now.
  const auto eachCallsTwiceMore = [&] {
    std::map<std::string, int> before;
    for (const auto& [name, tally] : tallies) before[name] = calls(tally);
    return Eventually([&] {
      return std::ranges::all_of(tallies, [&](const auto& entry) {
        return calls(entry.second) >= before[entry.first] + 2;
      });
    });
  };
  std::vector<std::thread> runners;
  runners.emplace_back(run, std::cref(c.masters), std::ref(tallies["masters"]));
  runners.emplace_back(run, std::cref(c.api_host), std::ref(tallies["api_host"]));
  runners.emplace_back(run, std::cref(c.named), std::ref(tallies["named"]));
  bool paced = eachCallsTwiceMore();
  for (int swap = 1; swap <= 6 && paced; ++swap) {
    std::ofstream(config) << head + (swap % 2 == 1 ? list_b : list_a);
    daemon->Signal(SIGHUP);
    paced = Eventually([&] { return countOf(daemon->Log(), "reloaded the allow-list") == swap; }) &&
            eachCallsTwiceMore();
  }
  done = true;
  for (std::thread& runner : runners) runner.join();
  ASSERT_TRUE(paced) << "a reload or a client's calls did not come";

  EXPECT_GT(tallies["masters"].written, 0);
  EXPECT_GT(tallies["api_host"].written, 0);
  EXPECT_EQ(tallies["named"].written, 0);
  EXPECT_GT(tallies["named"].denied, 0);
  // Every call admitted was handled whole: one "got a new task" each, and
  // the tree on disk is the delivery's.
  const std::string log = daemon->Log();
  EXPECT_EQ(countOf(log, "got a new task"),
            tallies["masters"].written + tallies["api_host"].written);
  EXPECT_EQ(FilesNotMatching(ExpectedFiles(delivery().task)), std::vector<std::string>{});
  EXPECT_NE(log.find("reloaded the allow-list"), std::string::npos);

  // A list that does not parse keeps the one in use.
  std::ofstream(config) << head + "allow:\n  networks: [10.0.0.1/8]\n";
  daemon->Signal(SIGHUP);
  ASSERT_TRUE(daemon->WaitForLog("failed to reload the allow-list, keeping the one in use", 10s));
  EXPECT_NE(daemon->Log().find("invalid allow-list: allow.networks[0]: \\\"10.0.0.1/8\\\" has bits "
                               "set past its prefix length"),
            std::string::npos)
      << daemon->Log();
  EXPECT_EQ(deliverOnce(dialAs(daemon->address(), c.named)),
            "denied: client CN=dovrane-peer is not allowed to deliver");
  Stop(*daemon);
}

// A mistyped key of an entry is refused with the entry's index, as every
// other invalid entry is, at start and on SIGHUP (kestrunectl allowed: its
// own suite).
TEST_F(AllowE2ETest, AMistypedKeyIsRefusedWithItsEntryAtStartAndOnReload) {
  const std::string mistyped = "allow:\n  clients:\n    - {cn: dovrane}\n    - {CA: cluster}\n";
  const std::string logged =
      "invalid allow-list: allow.clients[1]: unknown key \\\"CA\\\" (a rule takes cn, dns, uri, "
      "sha256, key_sha256, ca)";
  for (const bool at_start : {true, false}) {
    SCOPED_TRACE(at_start ? "start" : "reload");
    std::unique_ptr<Daemon> daemon;
    if (at_start) {
      daemon = std::make_unique<Daemon>(DaemonOpts{.dir = Dir(), .extra = mistyped});
      const std::optional<int> status = daemon->Wait(30s);
      EXPECT_TRUE(ExitedWith(status, 1)) << DescribeStatus(status);
    } else {
      daemon = Start({.debug = true});
      const std::string config = Dir() + "/kestrune.yaml";
      std::ofstream(config, std::ios::app) << mistyped;
      daemon->Signal(SIGHUP);
      ASSERT_TRUE(
          daemon->WaitForLog("failed to reload the allow-list, keeping the one in use", 10s));
    }
    EXPECT_NE(daemon->Log().find(logged), std::string::npos) << daemon->Log();
    if (!at_start) Stop(*daemon);
  }
}

TEST_F(AllowE2ETest, AnAllowListThatDoesNotParseStopsTheStart) {
  Daemon daemon({.dir = Dir(), .extra = "allow:\n  clients:\n    - {ca: etcd}\n"});
  const std::optional<int> status = daemon.Wait(30s);
  EXPECT_TRUE(ExitedWith(status, 1)) << DescribeStatus(status);
  EXPECT_NE(
      daemon.Log().find("\"error\":\"invalid allow-list: allow.clients[0]: ca \\\"etcd\\\" is "
                        "neither \\\"cluster\\\" nor \\\"api-hosts\\\"\""),
      std::string::npos)
      << daemon.Log();
}

}  // namespace
}  // namespace kestrune::testing
