#include "internal/pkg/metrics/metrics.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "internal/pkg/metrics/tree.h"
#include "testing/testpki.h"

namespace kestrune::metrics {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::array<std::string_view, 2> kUnits = {"a.service", "b.service"};

// The value of the sample `series` (name and labels exactly as exposed), or
// NaN when there is no such line.
double sampleOf(const std::string& text, const std::string& series) {
  const std::string prefix = series + " ";
  for (size_t at = 0; at < text.size();) {
    const size_t end = std::min(text.find('\n', at), text.size());
    const std::string_view line(text.data() + at, end - at);
    if (line.starts_with(prefix))
      return std::strtod(std::string(line.substr(prefix.size())).c_str(), nullptr);
    at = end + 1;
  }
  return std::nan("");
}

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
  std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
}

double unixNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string certValidFor(std::chrono::seconds notAfter, const std::string& cn = "c") {
  return testing::NewCert({.cn = cn, .not_after = notAfter, .key_pem = testing::SharedRsaKeyPem()})
      .cert_pem;
}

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
  const double before = unixNow();
  metrics.ObserveDelivery(DeliveryResult::kWritten, std::chrono::milliseconds(70));
  metrics.ObserveDelivery(DeliveryResult::kWritten, std::chrono::seconds(3));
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
  EXPECT_GE(sampleOf(text, "kestrune_last_successful_delivery_timestamp_seconds"),
            std::floor(before));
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

TEST(MetricsTest, ExpiryFollowsTheCertificatesOnDisk) {
  ScratchDir dir;
  Metrics metrics(kUnits, dir.path());
  const auto expiry = [&](const std::string& file) {
    return sampleOf(
        metrics.Text(),
        fmt::format("kestrune_certificate_expiry_timestamp_seconds{{file=\"{}\"}}", file));
  };
  const double now = unixNow();
  const std::string yearCert = certValidFor(std::chrono::days(365));
  const std::string weekCert = certValidFor(std::chrono::days(7));
  put(dir.path() / "ca.crt", yearCert);
  put(dir.path() / "etcd/server.crt", weekCert);
  put(dir.path() / "mtls/mtls-ca-bundle.crt", yearCert + "\n" + weekCert);
  put(dir.path() / "apiserver.key", testing::SharedRsaKeyPem());
  put(dir.path() / "broken.crt", "no certificate here");

  EXPECT_NEAR(expiry("ca.crt"), now + 365 * 86400.0, 5);
  EXPECT_NEAR(expiry("etcd/server.crt"), now + 7 * 86400.0, 5);
  // A bundle shows the certificate in it that expires first.
  EXPECT_NEAR(expiry("mtls/mtls-ca-bundle.crt"), now + 7 * 86400.0, 5);
  EXPECT_TRUE(std::isnan(expiry("broken.crt")));
  EXPECT_THAT(metrics.Text(), Not(HasSubstr("apiserver.key")));

  // Replaced by hand with a file of the same size and times: the inode tells.
  const fs::path ca = dir.path() / "ca.crt";
  const auto mtime = fs::last_write_time(ca);
  const std::string dayCert = certValidFor(std::chrono::days(1));
  put(dir.path() / "ca.crt.new", dayCert);
  fs::last_write_time(dir.path() / "ca.crt.new", mtime);
  fs::rename(dir.path() / "ca.crt.new", ca);
  EXPECT_NEAR(expiry("ca.crt"), now + 86400.0, 5);

  // Rewritten in place.
  put(ca, yearCert);
  EXPECT_NEAR(expiry("ca.crt"), now + 365 * 86400.0, 5);

  fs::remove(ca);
  EXPECT_TRUE(std::isnan(expiry("ca.crt")));
}

TEST(MetricsTest, EarliestNotAfterOfNothingIsNone) {
  EXPECT_FALSE(EarliestNotAfter(""));
  EXPECT_FALSE(EarliestNotAfter(testing::SharedRsaKeyPem()));
  EXPECT_FALSE(EarliestNotAfter("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"));
}

// GET `path` from 127.0.0.1:`port` over HTTP/1.0; the whole response.
std::string httpGet(int port, const std::string& path) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string response;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string request = "GET " + path + " HTTP/1.0\r\nHost: localhost\r\n\r\n";
    if (::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
      char buf[4096];
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
        response.append(buf, static_cast<size_t>(n));
      }
    }
  }
  ::close(fd);
  return response;
}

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
  EXPECT_THAT(taken.error().message(),
              ::testing::StartsWith(fmt::format("failed to listen on 127.0.0.1:{}: ", port)));
  auto nonsense = Endpoint::Serve("no-such-host.invalid:80", metrics);
  ASSERT_FALSE(nonsense);
  EXPECT_THAT(nonsense.error().message(),
              ::testing::StartsWith("failed to listen on no-such-host.invalid:80: "));
}

}  // namespace
}  // namespace kestrune::metrics
