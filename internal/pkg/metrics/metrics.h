// The daemon's Prometheus metrics: what it serves, what deliveries and unit
// restarts came to, and the state of the installed PKI tree, exposed in the
// Prometheus text format over HTTP at /metrics.
//
// Families (the operator's guide describes each):
//   kestrune_build_info{version}                              gauge, always 1
//   kestrune_grpc_transport{transport}                        gauge, 1 for the one in use
//   kestrune_deliveries_total{result}                         counter
//   kestrune_delivery_duration_seconds                        histogram
//   kestrune_last_successful_delivery_timestamp_seconds       gauge
//   kestrune_unit_restarts_total{unit,outcome}                counter
//   kestrune_audit_write_failures_total                       counter
//   kestrune_generation_failures_total                        counter
//   kestrune_certificate_expiry_timestamp_seconds{file}       gauge, read at scrape time
//   kestrune_tree_problems{kind}                              gauge, read at scrape time
//   kestrune_tree_present                                     gauge, read at scrape time
//   kestrune_generations_kept                                 gauge, read at scrape time
#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "internal/pkg/file/layout.h"
#include "lib/pkg/errors/errors.h"

namespace kestrune::file {
class TreeLock;
}  // namespace kestrune::file

struct MHD_Daemon;

namespace prometheus {
class Counter;
class Gauge;
class Histogram;
class Registry;
template <typename T>
class Family;
}  // namespace prometheus

namespace kestrune::metrics {

// What a delivery came to, as the "result" label names it.
enum class DeliveryResult {
  kWritten,      // "written": the tree was written
  kRefused,      // "refused": a check refused an item; nothing after it was written
  kWriteFailed,  // "write_failed": a directory or file could not be written
  kCancelled,    // "cancelled": the client had cancelled before anything was written
  kMalformed,    // "malformed": the request was not a valid MasterPKITask
  kDenied,       // "denied": the allow-list does not let the client deliver (unread)
};

// The label value of `result`.
std::string_view ResultName(DeliveryResult result);

// The transport the gRPC server speaks, as the "transport" label names it.
enum class Transport {
  kMutualTLS,  // "mutual_tls"
  kClearText,  // "clear_text"
};

class TreeCollector;

// The metrics of one daemon. Made once by the app, which owns it for the
// whole run and hands it down; every method may be called from any thread.
class Metrics {
 public:
  // Registers every family, with a restart counter at 0 for each of
  // `restartedUnits`; the tree under `pkiDir` is inspected at scrape time,
  // holding `treeLock` (when not null) for reading, so that a scrape never
  // sees a write half done.
  explicit Metrics(std::span<const std::string_view> restartedUnits,
                   std::string pkiDir = std::string(file::PKITreeDir),
                   file::TreeLock* treeLock = nullptr);
  ~Metrics();
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // Marks `transport` as the one in use.
  void SetTransport(Transport transport);

  // Counts one delivery with its result and how long it took; a written one
  // also becomes the last successful delivery, at the current time.
  void ObserveDelivery(DeliveryResult result, std::chrono::duration<double> took);

  // Counts one restart of `unit`, succeeded (outcome "success") or failed
  // (outcome "failure").
  void ObserveRestart(std::string_view unit, bool succeeded);

  // Counts one audit record that could not be written.
  void ObserveAuditFailure();

  // Counts one write whose generation could not be kept (it went ahead
  // without).
  void ObserveGenerationFailure();

  // The exposition of every family in the Prometheus text format, as a
  // scrape would see it now.
  std::string Text() const;

 private:
  friend class Endpoint;

  std::shared_ptr<prometheus::Registry> registry_;
  std::shared_ptr<TreeCollector> tree_;
  prometheus::Family<prometheus::Gauge>& transport_;
  prometheus::Family<prometheus::Counter>& deliveries_;
  prometheus::Histogram& delivery_duration_;
  prometheus::Gauge& last_success_;
  prometheus::Family<prometheus::Counter>& restarts_;
  prometheus::Counter& audit_failures_;
  prometheus::Counter& generation_failures_;
};

// How much of the node an Endpoint's clients may hold at once.
struct EndpointLimits {
  // An idle connection, or one whose request stalls, is closed after this.
  std::chrono::seconds ConnectionTimeout{10};
  // Open connections at most; one beyond them is closed at once.
  unsigned Connections = 64;
  // Open connections from one client address at most.
  unsigned ConnectionsPerAddress = 8;
};

// The HTTP endpoint serving a Metrics object at /metrics: one thread that
// serves every connection in turn, so that a client that stalls holds only
// its own connection, and that for no longer than its limits allow.
class Endpoint {
 public:
  ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  // The address it listens on, with the port it got ("127.0.0.1:9463",
  // "[::1]:9463").
  const std::string& Address() const { return address_; }

  // Listens on `address` (config::ListenAddress's form; port 0 for any free
  // port) and serves `metrics`, which must outlive the endpoint. "[::]"
  // takes IPv4 connections too where the system allows. Fails with "failed
  // to listen on <address>: <reason>", the reason "address already in use"
  // when another socket holds the port.
  static errors::Result<std::unique_ptr<Endpoint>> Serve(const std::string& address,
                                                         Metrics& metrics,
                                                         EndpointLimits limits = {});

 private:
  Endpoint(MHD_Daemon* daemon, std::string address);

  MHD_Daemon* daemon_;
  std::string address_;
};

}  // namespace kestrune::metrics
