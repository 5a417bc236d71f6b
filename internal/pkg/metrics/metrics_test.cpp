/*
 * Tests the exposition as a scraper would read it: a test moves a Metrics object or changes the
 * tree on disk, takes the text from Text() or over a real socket, and looks up single samples by
 * their exact series. The tests of the tree and of its lock work on the same fixed path,
 * /etc/kubernetes/pki, and reset it before they start, while some others use a scratch directory.
 * Endpoints that are meant to start are opened on port 0, and the port is read back from
 * Address().
 */
#include "internal/pkg/metrics/metrics.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "internal/pkg/file/generations.h"
#include "internal/pkg/file/pkitree.h"
#include "internal/pkg/file/treelock.h"
#include "pki/pkg/pki/pki.h"
#include "testing/private_tree.h"
#include "testing/testpki.h"
#include "testing/testpki_tree.h"
#include "testing/wait.h"

namespace kestrune::metrics {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::array<std::string_view, 2> kUnits = {"a.service", "b.service"};

// The value of the sample `series` (name and labels exactly as exposed), or
// NaN when there is no such line.
double sampleOf(const std::string& text, const std::string& series) {
  // The trailing space ends the name, so a series is not taken for a longer one that starts alike;
  // help and type lines start with # and cannot match either.
  const std::string prefix = series + " ";
  for (size_t at = 0; at < text.size();) {
    // Without a last newline find returns npos, which is cut to the end of the text; `at` then
    // passes the size and the loop stops.
    const size_t end = std::min(text.find('\n', at), text.size());
    const std::string_view line(text.data() + at, end - at);
    if (line.starts_with(prefix))
      return std::strtod(std::string(line.substr(prefix.size())).c_str(), nullptr);
    at = end + 1;
  }
  // NaN equals nothing, 0 included, so an EXPECT_EQ of a sample with 0 also proves that the series
  // is exposed.
  return std::nan("");
}

// A new directory under the system's temporary path, removed with its contents when the object
// goes out of scope. mkdtemp writes the name it chose over the six X's, so it needs a buffer it
// may change; path_ is set only when it succeeds.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (fs::temp_directory_path() / "metrics_test.XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~ScratchDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void put(const fs::path& path, const std::string& contents) {
  fs::create_directories(path.parent_path());
  // The temporary stream is closed at the end of this statement, so the next scrape reads the
  // whole contents. An existing file is truncated in place and keeps its mode.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
}

double unixNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string certValidFor(std::chrono::seconds notAfter, const std::string& cn = "c") {
  return testing::NewCert({.cn = cn, .not_after = notAfter, .key_pem = testing::SharedRsaKeyPem()})
      .cert_pem;
}

// Scrapes before any event and over an empty directory. Each expected 0 means the series was
// registered in advance; "denied" is not in the list because it has no series yet.
TEST(MetricsTest, EveryFamilyIsThereBeforeAnything) {
  ScratchDir dir;
  Metrics metrics(kUnits, dir.path());
  const std::string text = metrics.Text();
  EXPECT_THAT(text, ::testing::ContainsRegex("kestrune_build_info\\{version=\"[0-9.]+\"\\} 1"));
  for (const char* result : {"written", "refused", "write_failed", "cancelled", "malformed"}) {
    EXPECT_EQ(sampleOf(text, fmt::format("kestrune_deliveries_total{{result=\"{}\"}}", result)), 0)
        << result;
  }
  for (std::string_view unit : kUnits) {
    for (const char* outcome : {"success", "failure"}) {
      // Labels are kept sorted by name, so the text shows outcome before unit although the code
      // adds unit first.
      EXPECT_EQ(
          sampleOf(text, fmt::format("kestrune_unit_restarts_total{{outcome=\"{}\",unit=\"{}\"}}",
                                     outcome, unit)),
          0);
    }
  }
  EXPECT_EQ(sampleOf(text, "kestrune_delivery_duration_seconds_count"), 0);
  EXPECT_EQ(sampleOf(text, "kestrune_last_successful_delivery_timestamp_seconds"), 0);
  EXPECT_EQ(sampleOf(text, "kestrune_audit_write_failures_total"), 0);
  EXPECT_THAT(text, HasSubstr("# TYPE kestrune_certificate_expiry_timestamp_seconds gauge"));
}

TEST(MetricsTest, DeliveriesRestartsAndTransportMove) {
  ScratchDir dir;
  Metrics metrics(kUnits, dir.path());
  metrics.SetTransport(Transport::kClearText);
  metrics.ObserveDelivery(DeliveryResult::kRefused, std::chrono::milliseconds(3));
  // Taken after the refused delivery, so a timestamp set by that one would be too early for the
  // check below.
  const double before = unixNow();
  metrics.ObserveDelivery(DeliveryResult::kWritten, std::chrono::milliseconds(70));
  metrics.ObserveDelivery(DeliveryResult::kWritten, std::chrono::seconds(3));
  const double after = unixNow();
  metrics.ObserveRestart("a.service", true);
  metrics.ObserveRestart("b.service", false);
  metrics.ObserveAuditFailure();
  std::string text = metrics.Text();
  EXPECT_EQ(sampleOf(text, "kestrune_deliveries_total{result=\"written\"}"), 2);
  EXPECT_EQ(sampleOf(text, "kestrune_deliveries_total{result=\"refused\"}"), 1);
  EXPECT_EQ(sampleOf(text, "kestrune_deliveries_total{result=\"write_failed\"}"), 0);
  EXPECT_EQ(sampleOf(text, "kestrune_delivery_duration_seconds_count"), 3);
  EXPECT_NEAR(sampleOf(text, "kestrune_delivery_duration_seconds_sum"), 3.073, 1e-9);
  EXPECT_EQ(sampleOf(text, "kestrune_delivery_duration_seconds_bucket{le=\"0.005\"}"), 1);
  EXPECT_EQ(sampleOf(text, "kestrune_delivery_duration_seconds_bucket{le=\"0.1\"}"), 2);
  EXPECT_EQ(sampleOf(text, "kestrune_delivery_duration_seconds_bucket{le=\"+Inf\"}"), 3);
  // The text gives 15 significant digits: 10 µs for a present-day timestamp.
  const double written_at =
      sampleOf(text, "kestrune_last_successful_delivery_timestamp_seconds");
  EXPECT_GE(written_at, before - 1e-5);
  EXPECT_LE(written_at, after + 1e-5);
  EXPECT_EQ(sampleOf(text, "kestrune_unit_restarts_total{outcome=\"success\",unit=\"a.service\"}"),
            1);
  EXPECT_EQ(sampleOf(text, "kestrune_unit_restarts_total{outcome=\"failure\",unit=\"b.service\"}"),
            1);
  EXPECT_EQ(sampleOf(text, "kestrune_audit_write_failures_total"), 1);
  EXPECT_EQ(sampleOf(text, "kestrune_grpc_transport{transport=\"clear_text\"}"), 1);
  EXPECT_EQ(sampleOf(text, "kestrune_grpc_transport{transport=\"mutual_tls\"}"), 0);

  metrics.SetTransport(Transport::kMutualTLS);
  text = metrics.Text();
  EXPECT_EQ(sampleOf(text, "kestrune_grpc_transport{transport=\"clear_text\"}"), 0);
  EXPECT_EQ(sampleOf(text, "kestrune_grpc_transport{transport=\"mutual_tls\"}"), 1);
}

// The not-after time of the PEM certificate `pem`, unix seconds.
double notAfterOf(const std::string& pem) {
  auto cert = pki::DecodeCertPEM(pem);
  EXPECT_TRUE(cert);
  std::tm tm{};
  ASN1_TIME_to_tm(X509_get0_notAfter(cert->get()), &tm);
  // The certificate's time is UTC, so it is converted with timegm; mktime would read it in the
  // local time zone.
  return static_cast<double>(timegm(&tm));
}

// Works on the real layout path. metrics_ is made before SetUp resets the tree, which is possible
// because the tree is read only at scrape time. Each test gets a new fixture, so no inspection
// from an earlier test is reused.
class TreeMetricsTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::ResetKubernetesTree(); }

  // Takes a new scrape at each call, so consecutive expectations see the changes made to the tree
  // between them.
  double sample(const std::string& series) const { return sampleOf(metrics_.Text(), series); }
  double expiry(const std::string& file) const {
    return sample(
        fmt::format("kestrune_certificate_expiry_timestamp_seconds{{file=\"{}\"}}", file));
  }
  double problems(const std::string& kind) const {
    return sample(fmt::format("kestrune_tree_problems{{kind=\"{}\"}}", kind));
  }

  Metrics metrics_{kUnits, "/etc/kubernetes/pki"};
};

TEST_F(TreeMetricsTest, NoTreeHasNoCertificateAndNoProblem) {
  // The opening brace limits the search to samples; the family's help and type lines may still be
  // there.
  EXPECT_THAT(metrics_.Text(), Not(HasSubstr("kestrune_certificate_expiry_timestamp_seconds{")));
  // Where `kestrunectl check` says UNKNOWN, the metrics say there is no tree.
  EXPECT_EQ(sample("kestrune_tree_present"), 0);
  for (const char* kind : {"missing", "expired", "expiring", "wrong-mode", "not-in-bundle"}) {
    EXPECT_EQ(problems(kind), 0) << kind;
  }
}

TEST_F(TreeMetricsTest, ExpiryAndProblemsFollowTheTreeOnDisk) {
  const testing::TestPKITree& tree = testing::TestTree();
  ASSERT_TRUE(file::WritePKITree(testing::ToWritePKITreeOpts(tree)));
  EXPECT_EQ(sample("kestrune_tree_present"), 1);
  EXPECT_EQ(expiry("ca.crt"), notAfterOf(tree.Document("ca.crt")));
  EXPECT_EQ(expiry("etcd/peer.crt"), notAfterOf(tree.Document("etcd/peer.crt")));
  // The bundle shows the certificate in it that expires first.
  EXPECT_EQ(expiry("mtls/mtls-ca-bundle.crt"),
            std::min(notAfterOf(tree.Document("mtls/mtls-cluster-ca.crt")),
                     notAfterOf(tree.Document("mtls/mtls-api-hosts-ca.crt"))));
  // A key file holds no certificate, so it has no sample at all.
  EXPECT_TRUE(std::isnan(expiry("apiserver.key")));
  for (const char* kind : {"missing", "expired", "expiring", "wrong-mode", "not-verified"}) {
    EXPECT_EQ(problems(kind), 0) << kind;
  }

  // Replaced by hand with a leaf that expires in a week: the next scrape
  // shows it, and the inspection's "expiring" problem.
  const std::string week = testing::SignLeaf(tree, {.cn = "kube-apiserver",
                                                    .key = "apiserver.key",
                                                    .ca = "ca.crt",
                                                    .not_after = std::chrono::days(7)});
  // Only the certificate is replaced. The write changes the file's status, so the earlier
  // inspection is not reused although it is younger than its maximum age.
  put("/etc/kubernetes/pki/apiserver.crt", week);
  EXPECT_EQ(expiry("apiserver.crt"), notAfterOf(week));
  EXPECT_EQ(problems("expiring"), 1);

  // A key made readable by others: only its mode changed.
  fs::permissions("/etc/kubernetes/pki/admin.key", fs::perms(0644));
  // A chmod leaves contents and modification time alone, so the mode or the change time in the
  // fingerprint has to reveal it.
  EXPECT_EQ(problems("wrong-mode"), 1);

  fs::remove("/etc/kubernetes/pki/apiserver.crt");
  EXPECT_TRUE(std::isnan(expiry("apiserver.crt")));
  EXPECT_EQ(problems("missing"), 1);
}

// Deliveries of two trees whose keys differ, each written under the tree
// lock as the daemon writes them, while scrapes run: no scrape ever sees a
// key beside a certificate of the other tree.
TEST(TreeLockTest, AScrapeNeverSeesAWriteHalfDone) {
  testing::ResetKubernetesTree();
  const file::GenerationStore store({.Keep = 0});
  file::TreeLock lock(store);
  Metrics metrics(kUnits, "/etc/kubernetes/pki", &lock);
  const std::array<file::WritePKITreeOpts, 2> trees = {testing::ToWritePKITreeOpts(testing::TestTree(0)),
                                                       testing::ToWritePKITreeOpts(testing::TestTree(1))};
  // The first tree is in place before the writer thread runs, so even the first scrape finds a
  // complete one; no lock is needed while there is no reader.
  ASSERT_TRUE(file::WritePKITree(trees[0]));
  std::atomic<bool> done = false;
  std::thread writer([&] {
    // Starts at 1 so that the first write already changes the tree: odd rounds write the second
    // tree, even rounds the first.
    for (size_t i = 1; i <= 60; ++i) {
      auto held = lock.ForWrite();
      ASSERT_TRUE(held) << held.error().message();
      ASSERT_TRUE(file::WritePKITree(trees[i % 2]));
    }
    done = true;
  });
  int scrapes = 0;
  while (!done) {
    const std::string text = metrics.Text();
    ++scrapes;
    // A key beside the other tree's certificate would count as key-mismatch, a certificate beside
    // the other tree's CA as not-verified.
    ASSERT_EQ(sampleOf(text, "kestrune_tree_problems{kind=\"key-mismatch\"}"), 0) << "scrape " << scrapes;
    ASSERT_EQ(sampleOf(text, "kestrune_tree_problems{kind=\"not-verified\"}"), 0) << "scrape " << scrapes;
  }
  writer.join();
  // Guards against passing with hardly a scrape made while the writer ran.
  EXPECT_GT(scrapes, 10);
}

// A TCP connection to `host` (a numeric IPv4 or IPv6 address) at `port`,
// from the IPv4 address `from` when given; -1 when it cannot be made.
int connectTo(const std::string& host, int port, const std::string& from = "") {
  // Large enough for either family; a colon in `host` picks IPv6, since a numeric IPv4 address has
  // none.
  sockaddr_storage to{};
  socklen_t length = 0;
  if (host.find(':') != std::string::npos) {
    auto* ipv6 = reinterpret_cast<sockaddr_in6*>(&to);
    ipv6->sin6_family = AF_INET6;
    ipv6->sin6_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET6, host.c_str(), &ipv6->sin6_addr);
    length = sizeof *ipv6;
  } else {
    auto* ipv4 = reinterpret_cast<sockaddr_in*>(&to);
    ipv4->sin_family = AF_INET;
    ipv4->sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, host.c_str(), &ipv4->sin_addr);
    length = sizeof *ipv4;
  }
  const int fd = ::socket(to.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (!from.empty()) {
    // The source port stays 0, so the system picks one. Linux accepts every 127.x.y.z address as
    // local, which lets one machine play several clients.
    sockaddr_in source{};
    source.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &source.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source);
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), length) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads `fd` until the peer closes it; what came.
std::string readAll(int fd) {
  std::string response;
  char buf[4096];
  // Ends at 0, when the peer has closed, and also at -1, so a reset connection gives what had
  // arrived until then.
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) response.append(buf, static_cast<size_t>(n));
  return response;
}

// GET `path` from `host`:`port` (from `from`, when given) over HTTP/1.0; the
// whole response.
std::string httpGet(const std::string& host, int port, const std::string& path,
                    const std::string& from = "") {
  const int fd = connectTo(host, port, from);
  if (fd < 0) return "";
  std::string response;
  // With HTTP/1.0 the server closes the connection after its answer, which is what ends readAll.
  const std::string request = "GET " + path + " HTTP/1.0\r\nHost: localhost\r\n\r\n";
  if (::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
    response = readAll(fd);
  }
  ::close(fd);
  return response;
}

std::string httpGet(int port, const std::string& path) { return httpGet("127.0.0.1", port, path); }

// The last colon is the one before the port, also in "[::1]:9463", which gives 9463.
int portOf(const std::string& address) { return std::stoi(address.substr(address.rfind(':') + 1)); }

TEST(EndpointTest, ServesTheMetricsOverHttpAndRefusesATakenAddress) {
  ScratchDir dir;
  Metrics metrics(kUnits, dir.path());
  put(dir.path() / "ca.crt", certValidFor(std::chrono::days(30)));
  auto endpoint = Endpoint::Serve("127.0.0.1:0", metrics);
  ASSERT_TRUE(endpoint) << endpoint.error().message();
  const int port = portOf((*endpoint)->Address());
  ASSERT_GT(port, 0);
  EXPECT_EQ((*endpoint)->Address(), fmt::format("127.0.0.1:{}", port));

  // Counted after the endpoint started: it reads the live object, not a copy taken at the start.
  metrics.ObserveDelivery(DeliveryResult::kMalformed, std::chrono::milliseconds(1));
  const std::string response = httpGet(port, "/metrics");
  EXPECT_THAT(response, ::testing::StartsWith("HTTP/1.1 200"));
  EXPECT_THAT(response, HasSubstr("Content-Type: text/plain"));
  EXPECT_THAT(response, HasSubstr("kestrune_deliveries_total{result=\"malformed\"} 1\n"));
  EXPECT_THAT(response,
              HasSubstr("kestrune_certificate_expiry_timestamp_seconds{file=\"ca.crt\"}"));
  EXPECT_THAT(httpGet(port, "/other"), ::testing::ContainsRegex("^HTTP/1.. 404 "));

  auto taken = Endpoint::Serve((*endpoint)->Address(), metrics);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message(),
            fmt::format("failed to listen on 127.0.0.1:{}: address already in use", port));
  // The .invalid domain is reserved and never resolves; only the prefix is compared, since the
  // reason depends on the resolver.
  auto nonsense = Endpoint::Serve("no-such-host.invalid:80", metrics);
  ASSERT_FALSE(nonsense);
  EXPECT_THAT(nonsense.error().message(),
              ::testing::StartsWith("failed to listen on no-such-host.invalid:80: "));
}

// "[::1]" serves over IPv6; "[::]" over both families where the system
// allows, as on every Linux with IPv6 unless IPv6-only sockets are forced.
TEST(EndpointTest, ServesOverIPv6AndOnEveryAddressOfBothFamilies) {
  Metrics metrics(kUnits);
  auto loopback = Endpoint::Serve("[::1]:0", metrics);
  ASSERT_TRUE(loopback) << loopback.error().message();
  const int port = portOf((*loopback)->Address());
  EXPECT_EQ((*loopback)->Address(), fmt::format("[::1]:{}", port));
  EXPECT_THAT(httpGet("::1", port, "/metrics"), HasSubstr("kestrune_build_info{"));
  // The socket is bound to ::1 alone, so the IPv4 connection fails and httpGet returns an empty
  // string.
  EXPECT_EQ(httpGet("127.0.0.1", port, "/metrics"), "");

  auto every = Endpoint::Serve("[::]:0", metrics);
  ASSERT_TRUE(every) << every.error().message();
  const int every_port = portOf((*every)->Address());
  for (const std::string host : {"::1", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    const std::string response = httpGet(host, every_port, "/metrics");
    EXPECT_THAT(response, ::testing::StartsWith("HTTP/1.1 200"));
    EXPECT_THAT(response, HasSubstr("kestrune_build_info{"));
  }
}

// Clients that connect and stall hold their own connections only, and those
// no longer than the timeout: a scraper from another address is served
// meanwhile, one more from the stalled address is closed at once, and each
// stalled connection is closed once its timeout has passed.
TEST(EndpointTest, StalledClientsHoldOnlyTheirOwnConnections) {
  Metrics metrics(kUnits);
  // Four stalled connections fill the limit of one address but leave 12 of the 16 for others, and
  // a timeout of 1 s keeps the test short.
  const EndpointLimits limits{.ConnectionTimeout = std::chrono::seconds(1),
                              .Connections = 16,
                              .ConnectionsPerAddress = 4};
  auto endpoint = Endpoint::Serve("127.0.0.1:0", metrics, limits);
  ASSERT_TRUE(endpoint) << endpoint.error().message();
  const int port = portOf((*endpoint)->Address());
  std::vector<int> stalled;
  for (unsigned i = 0; i < limits.ConnectionsPerAddress; ++i) {
    const int fd = connectTo("127.0.0.1", port, "127.0.0.3");
    ASSERT_GE(fd, 0);
    // Stops inside a header, without the blank line that ends the head, so the server goes on
    // waiting for the rest.
    const std::string half = "GET /metrics HTTP/1.1\r\nHost: loc";
    ASSERT_EQ(::write(fd, half.data(), half.size()), static_cast<ssize_t>(half.size()));
    stalled.push_back(fd);
  }
  EXPECT_THAT(httpGet("127.0.0.1", port, "/metrics", "127.0.0.2"),
              ::testing::StartsWith("HTTP/1.1 200"));
  // The kernel completes the connection before the daemon accepts it, so connecting succeeds and
  // the refusal shows only as an immediate end of the stream.
  const int one_more = connectTo("127.0.0.1", port, "127.0.0.3");
  ASSERT_GE(one_more, 0);
  EXPECT_EQ(readAll(one_more), "") << "a connection beyond the address's limit is closed";
  ::close(one_more);

  const auto started = std::chrono::steady_clock::now();
  // Each read blocks until the endpoint closes that connection. The timeouts run side by side, so
  // four of them take about as long as one.
  for (int fd : stalled) {
    EXPECT_EQ(readAll(fd), "");  // closed by the endpoint, without an answer
    ::close(fd);
  }
  // Well within ten times the timeout: a stalled client is not served forever.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10 * limits.ConnectionTimeout);
  // The endpoint forgets a closed connection of the address just after
  // closing it.
  EXPECT_TRUE(testing::Eventually([&] {
    return httpGet("127.0.0.1", port, "/metrics", "127.0.0.3").starts_with("HTTP/1.1 200");
  }));
}

// A port another socket holds is named as such, whichever way the address
// names the host.
TEST(EndpointTest, APortInUseSaysSo) {
  Metrics metrics(kUnits);
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in address{};
  // sin_port is left 0, so the system picks a free port, and getsockname tells which one it was.
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const int port = ntohs(address.sin_port);
  // localhost has to be resolved first, yet the message must repeat the name as it was given.
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    const std::string taken = fmt::format("{}:{}", host, port);
    auto endpoint = Endpoint::Serve(taken, metrics);
    ASSERT_FALSE(endpoint) << taken;
    EXPECT_EQ(endpoint.error().message(),
              fmt::format("failed to listen on {}: address already in use", taken));
  }
  ::close(holder);
}

}  // namespace
}  // namespace kestrune::metrics
