/*
 * Keeps the daemon's counters, gauges and histogram in one Prometheus registry and serves them
 * over HTTP through libmicrohttpd. The constructor of Metrics registers the families and stores
 * references into the registry, which the Set and Observe methods then move. Text() joins a
 * snapshot of the registry with what the tree collector reports and serializes both.
 * Endpoint::Serve opens the socket first and then starts the daemon, whose thread calls
 * serveRequest with a pointer to the Metrics, so the endpoint has to be destroyed before the
 * Metrics it serves.
 */
#include "internal/pkg/metrics/metrics.h"

#include <fmt/format.h>
#include <microhttpd.h>
#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <array>
#include <chrono>
#include <exception>
#include <string>
#include <vector>

#include "internal/pkg/config/config.h"
#include "internal/pkg/metrics/internal/tree.h"
#include "lib/pkg/grpcutil/listener.h"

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

// The listening socket's queue of connections not yet accepted.
constexpr int kListenBacklog = 16;
// The media type of the Prometheus text format.
constexpr char kTextFormat[] = "text/plain; version=0.0.4; charset=utf-8";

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
  // A label set is created at its first Add and found again by later ones, so ObserveDelivery
  // reaches these same counters; for kDenied, which is not listed here, its first call creates the
  // series.
  for (DeliveryResult result : kResults) family.Add({{"result", std::string(ResultName(result))}});
  return family;
}

// Creates one counter for each pair of unit and outcome, so two units give four series, all at 0.
// The names are copied into the labels, and `units` is not needed after the call.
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

// The strings are exported label values: changing one starts a new series and leaves queries on
// the old name without data. A new enumerator needs its own case here, or it is exported as
// "unknown".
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

// Members are initialized in the order the class declares them, so registry_ has to stay declared
// before the references, which are taken from it here. They stay valid for as long as the object
// lives, since the registry owns its families, the families own their metrics and nothing here
// removes one. The tree collector is not part of the registry; Text() asks it separately.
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

// Writes both gauges, not just the new one, so that the transport in use before goes back to 0.
void Metrics::SetTransport(Transport transport) {
  for (Transport each : {Transport::kMutualTLS, Transport::kClearText}) {
    transport_.Add({{"transport", std::string(transportName(each))}})
        .Set(each == transport ? 1 : 0);
  }
}

// Every result is timed, refused and malformed ones included, so the histogram's count equals the
// sum of the deliveries counters. The duration is in seconds: 70 ms arrives as 0.07 and is counted
// in the buckets from 0.1 up.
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

// A unit the constructor was not given gets its series at its first restart, with only the outcome
// seen.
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

Endpoint::Endpoint(MHD_Daemon* daemon, std::string address)
    : daemon_(daemon), address_(std::move(address)) {}

// Stopping waits for the daemon's thread to finish, so no serveRequest call uses the Metrics
// afterwards.
Endpoint::~Endpoint() { MHD_stop_daemon(daemon_); }  // closes the listening socket too

namespace {

// A socket listening on `address`, opened as the RPC server's is, or the
// system's reason it cannot ("address already in use"). "[::]" is every
// address of both families; any other IPv6 address is that one.
errors::Result<lib::grpcutil::Listener> listenOn(const config::ListenAddress& address) {
  // The brackets keep an IPv6 host's colons apart from the one before the port: ::1 and 9463
  // become [::1]:9463.
  const std::string host = address.IPv6 ? fmt::format("[{}]", address.Host) : address.Host;
  auto listener = lib::grpcutil::Listen(address.IPv6 ? "tcp" : "tcp4",
                                        fmt::format("{}:{}", host, address.Port), kListenBacklog);
  // Only a failure that carries an errno is cut down to the system's text; one without, where
  // sys_errno() is 0, keeps its own message.
  if (!listener && listener.error().sys_errno() != 0) {
    return std::unexpected(errors::Error(errors::ErrnoText(listener.error().sys_errno())));
  }
  return listener;
}

// Queues a response of `status` with `body` (copied) of media type `type`.
MHD_Result respond(MHD_Connection* connection, unsigned status, const std::string& body,
                   const char* type) {
  // The response is sent after this function has returned, when a temporary body such as the one
  // from Text() is gone, so the library has to take a copy.
  MHD_Response* response = MHD_create_response_from_buffer(
      body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return MHD_NO;
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type);
  if (status == MHD_HTTP_METHOD_NOT_ALLOWED) {
    MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
  }
  const MHD_Result queued = MHD_queue_response(connection, status, response);
  // Drops only this function's reference; a queued response is kept by the connection until it is
  // sent, and one that could not be queued is freed here.
  MHD_destroy_response(response);
  return queued;
}

// Answers one request: the metrics at /metrics to GET and HEAD, 404 for any
// other path, 405 for any other method. A request's body is not read.
MHD_Result serveRequest(void* cls, MHD_Connection* connection, const char* url,
                        const char* method, const char* /*version*/,
                        const char* /*upload_data*/, size_t* upload_data_size,
                        void** /*request*/) {
  const auto& metrics = *static_cast<const Metrics*>(cls);
  *upload_data_size = 0;
  // The library passes the path without its query, so /metrics?x=1 matches too. The path is
  // checked before the method: a POST to another path gets 404, not 405.
  if (std::string_view(url) != "/metrics") {
    return respond(connection, MHD_HTTP_NOT_FOUND, "404 page not found\n", "text/plain");
  }
  const std::string_view verb(method);
  if (verb != MHD_HTTP_METHOD_GET && verb != MHD_HTTP_METHOD_HEAD) {
    return respond(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "405 method not allowed\n",
                   "text/plain");
  }
  // An exception must not unwind through the C library that called this function, so a failed
  // collection becomes a 500 with its reason.
  try {
    return respond(connection, MHD_HTTP_OK, metrics.Text(), kTextFormat);
  } catch (const std::exception& e) {
    return respond(connection, MHD_HTTP_INTERNAL_SERVER_ERROR,
                   fmt::format("unable to collect the metrics: {}\n", e.what()), "text/plain");
  }
}

}  // namespace

errors::Result<std::unique_ptr<Endpoint>> Endpoint::Serve(const std::string& address,
                                                          Metrics& metrics,
                                                          EndpointLimits limits) {
  const auto fail = [&address](const errors::Error& cause) {
    return std::unexpected(errors::Errorf("failed to listen on {}: {}", address, cause.message()));
  };
  auto parsed = config::ParseListenAddress(address, /*anyPort=*/true);
  if (!parsed) return fail(parsed.error());
  auto listener = listenOn(*parsed);
  if (!listener) return fail(listener.error());
  const uint16_t port = listener->Port();
  // One internal thread polls with epoll, and the inter-thread channel lets MHD_stop_daemon wake
  // it. The port argument is 0 because the listening socket is passed as an option. The options
  // are variadic, so the timeout is cast to the unsigned int the library reads, and the list has
  // to end with MHD_OPTION_END.
  MHD_Daemon* daemon = MHD_start_daemon(
      MHD_USE_EPOLL_INTERNAL_THREAD | MHD_USE_ITC, 0, nullptr, nullptr, &serveRequest, &metrics,
      MHD_OPTION_LISTEN_SOCKET, listener->fd(), MHD_OPTION_CONNECTION_LIMIT, limits.Connections,
      MHD_OPTION_PER_IP_CONNECTION_LIMIT, limits.ConnectionsPerAddress,
      MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>(limits.ConnectionTimeout.count()),
      MHD_OPTION_END);
  if (daemon == nullptr) return fail(errors::Error("the HTTP server did not start"));
  listener->Release();  // the daemon closes it when it stops
  // An IPv4 address or a name is repeated as given, up to its last colon: localhost:0 becomes
  // localhost with the port really bound.
  const std::string host = parsed->IPv6 ? fmt::format("[{}]", parsed->Host)
                                        : address.substr(0, address.rfind(':'));
  return std::unique_ptr<Endpoint>(new Endpoint(daemon, fmt::format("{}:{}", host, port)));
}

}  // namespace kestrune::metrics
