#include "internal/pkg/metrics/metrics.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <prometheus/counter.h>
#include <prometheus/exposer.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <exception>
#include <string>
#include <vector>

#include "internal/pkg/metrics/internal/tree.h"

#ifndef KESTRUNE_VERSION
#error "KESTRUNE_VERSION must name the version being built"
#endif

namespace kestrune::metrics {
namespace {

// Counted from zero from the start. "denied" is left out: it shows only
// once an allow-list has refused a client.
constexpr std::array kResults = {DeliveryResult::kWritten, DeliveryResult::kRefused,
                                 DeliveryResult::kWriteFailed, DeliveryResult::kCancelled,
                                 DeliveryResult::kMalformed};

// Seconds: a delivery takes milliseconds to write and seconds when three
// units restart one after the other.
const prometheus::Histogram::BucketBoundaries kDurationBuckets = {
    0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60};

// The civetweb worker threads of the endpoint: scrapes are rare and small.
constexpr char kEndpointThreads[] = "2";
// A client that sends its request this slowly is dropped (milliseconds).
constexpr char kRequestTimeoutMs[] = "10000";

std::string_view transportName(Transport transport) {
  return transport == Transport::kMutualTLS ? "mutual_tls" : "clear_text";
}

std::string_view outcomeName(bool succeeded) { return succeeded ? "success" : "failure"; }

prometheus::Family<prometheus::Gauge>& registerTransport(prometheus::Registry& registry) {
  auto& family = prometheus::BuildGauge()
                     .Name("kestrune_grpc_transport")
                     .Help("The transport the gRPC server speaks: 1 for the one in use.")
                     .Register(registry);
  for (Transport transport : {Transport::kMutualTLS, Transport::kClearText}) {
    family.Add({{"transport", std::string(transportName(transport))}});
  }
  return family;
}

prometheus::Family<prometheus::Counter>& registerDeliveries(prometheus::Registry& registry) {
  auto& family = prometheus::BuildCounter()
                     .Name("kestrune_deliveries_total")
                     .Help("Deliveries (MasterPKICall requests) by result.")
                     .Register(registry);
  for (DeliveryResult result : kResults) family.Add({{"result", std::string(ResultName(result))}});
  return family;
}

prometheus::Family<prometheus::Counter>& registerRestarts(prometheus::Registry& registry,
                                                          std::span<const std::string_view> units) {
  auto& family = prometheus::BuildCounter()
                     .Name("kestrune_unit_restarts_total")
                     .Help("Restarts of the sibling systemd units by unit and outcome.")
                     .Register(registry);
  for (std::string_view unit : units) {
    for (bool succeeded : {true, false}) {
      family.Add({{"unit", std::string(unit)}, {"outcome", std::string(outcomeName(succeeded))}});
    }
  }
  return family;
}

void registerBuildInfo(prometheus::Registry& registry) {
  prometheus::BuildGauge()
      .Name("kestrune_build_info")
      .Help("The version of the running daemon; always 1.")
      .Register(registry)
      .Add({{"version", KESTRUNE_VERSION}})
      .Set(1);
}

}  // namespace

std::string_view ResultName(DeliveryResult result) {
  switch (result) {
    case DeliveryResult::kWritten:
      return "written";
    case DeliveryResult::kRefused:
      return "refused";
    case DeliveryResult::kWriteFailed:
      return "write_failed";
    case DeliveryResult::kCancelled:
      return "cancelled";
    case DeliveryResult::kMalformed:
      return "malformed";
    case DeliveryResult::kDenied:
      return "denied";
  }
  return "unknown";
}

Metrics::Metrics(std::span<const std::string_view> restartedUnits, std::string pkiDir,
                 file::TreeLock* treeLock)
    : registry_(std::make_shared<prometheus::Registry>()),
      tree_(std::make_shared<TreeCollector>(std::move(pkiDir), treeLock)),
      transport_(registerTransport(*registry_)),
      deliveries_(registerDeliveries(*registry_)),
      delivery_duration_(prometheus::BuildHistogram()
                             .Name("kestrune_delivery_duration_seconds")
                             .Help("How long deliveries took, from the request to the answer.")
                             .Register(*registry_)
                             .Add({}, kDurationBuckets)),
      last_success_(prometheus::BuildGauge()
                        .Name("kestrune_last_successful_delivery_timestamp_seconds")
                        .Help("When the last delivery was written (unix seconds); 0 for none "
                              "since the start.")
                        .Register(*registry_)
                        .Add({})),
      restarts_(registerRestarts(*registry_, restartedUnits)),
      audit_failures_(prometheus::BuildCounter()
                          .Name("kestrune_audit_write_failures_total")
                          .Help("Audit records that could not be written.")
                          .Register(*registry_)
                          .Add({})),
      generation_failures_(prometheus::BuildCounter()
                               .Name("kestrune_generation_failures_total")
                               .Help("Writes of the tree whose generation could not be kept; "
                                     "each went ahead without it.")
                               .Register(*registry_)
                               .Add({})) {
  registerBuildInfo(*registry_);
}

Metrics::~Metrics() = default;

void Metrics::SetTransport(Transport transport) {
  for (Transport each : {Transport::kMutualTLS, Transport::kClearText}) {
    transport_.Add({{"transport", std::string(transportName(each))}})
        .Set(each == transport ? 1 : 0);
  }
}

void Metrics::ObserveDelivery(DeliveryResult result, std::chrono::duration<double> took) {
  deliveries_.Add({{"result", std::string(ResultName(result))}}).Increment();
  delivery_duration_.Observe(took.count());
  // Taken from the real-time clock itself: Gauge::SetToCurrentTime reads time(), whose coarse
  // clock can still be in the previous second for a few milliseconds after it has turned.
  if (result == DeliveryResult::kWritten) {
    last_success_.Set(std::chrono::duration<double>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count());
  }
}

void Metrics::ObserveRestart(std::string_view unit, bool succeeded) {
  restarts_.Add({{"unit", std::string(unit)}, {"outcome", std::string(outcomeName(succeeded))}})
      .Increment();
}

void Metrics::ObserveAuditFailure() { audit_failures_.Increment(); }

void Metrics::ObserveGenerationFailure() { generation_failures_.Increment(); }

std::string Metrics::Text() const {
  std::vector<prometheus::MetricFamily> families = registry_->Collect();
  for (auto& family : tree_->Collect()) families.push_back(std::move(family));
  return prometheus::TextSerializer().Serialize(families);
}

Endpoint::Endpoint(std::unique_ptr<prometheus::Exposer> exposer, std::string address)
    : exposer_(std::move(exposer)), address_(std::move(address)) {}

Endpoint::~Endpoint() = default;

namespace {

// Binds a socket to `address` ("host:port", the host an IPv4 address or
// localhost) as the HTTP server will, and lets it go again: the server tells
// only that it could not bind, this tells why. An address of another form
// is left to the server. Fails with the system's reason ("address already in
// use").
errors::Status probeBind(const std::string& address) {
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos) return {};
  std::string host = address.substr(0, colon);
  if (host == "localhost") host = "127.0.0.1";
  const std::string_view port = std::string_view(address).substr(colon + 1);
  uint16_t number = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
  sockaddr_in socketAddress{};
  socketAddress.sin_family = AF_INET;
  socketAddress.sin_port = htons(number);
  if (ec != std::errc() || end != port.data() + port.size() ||
      ::inet_pton(AF_INET, host.c_str(), &socketAddress.sin_addr) != 1) {
    return {};
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  const int on = 1;
  // As the server does, so that connections of an earlier run in TIME_WAIT
  // do not count.
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const bool bound =
      ::bind(fd, reinterpret_cast<const sockaddr*>(&socketAddress), sizeof socketAddress) == 0;
  const int errnum = errno;
  ::close(fd);
  if (!bound) return std::unexpected(errors::Error(errors::ErrnoText(errnum)));
  return {};
}

}  // namespace

errors::Result<std::unique_ptr<Endpoint>> Endpoint::Serve(const std::string& address,
                                                          Metrics& metrics) {
  if (auto probed = probeBind(address); !probed) {
    return std::unexpected(
        errors::Errorf("failed to listen on {}: {}", address, probed.error().message()));
  }
  std::unique_ptr<prometheus::Exposer> exposer;
  try {
    exposer = std::make_unique<prometheus::Exposer>(
        std::vector<std::string>{"listening_ports", address, "num_threads", kEndpointThreads,
                                 "request_timeout_ms", kRequestTimeoutMs});
  } catch (const std::exception& e) {
    return std::unexpected(errors::Errorf("failed to listen on {}: {}", address, e.what()));
  }
  exposer->RegisterCollectable(metrics.registry_);
  exposer->RegisterCollectable(metrics.tree_);
  const std::vector<int> ports = exposer->GetListeningPorts();
  const std::string host = address.substr(0, address.rfind(':'));
  std::string bound = ports.empty() ? address : fmt::format("{}:{}", host, ports.front());
  return std::unique_ptr<Endpoint>(new Endpoint(std::move(exposer), std::move(bound)));
}

}  // namespace kestrune::metrics
