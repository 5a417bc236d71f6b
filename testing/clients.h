// Test support: gRPC clients of a kestrune server, and the clients a
// mutual-TLS server must refuse.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/kestrune/kestrune.grpc.pb.h"
#include "testing/testpki.h"

namespace kestrune::testing {

// What a mutual-TLS client trusts and shows, PEM.
struct MTLSIdentity {
  std::string roots_pem = {};
  std::string cert_pem = {};  // empty: no client certificate
  std::string key_pem = {};
};

// TLS credentials trusting `identity`'s roots and showing its certificate.
std::shared_ptr<::grpc::ChannelCredentials> TLSCredentials(const MTLSIdentity& identity);

// A fresh channel to `address` with `credentials` (clear text by default),
// not shared with any other, with no limit on message sizes.
std::shared_ptr<::grpc::Channel> Dial(const std::string& address,
                                      const std::shared_ptr<::grpc::ChannelCredentials>&
                                          credentials = ::grpc::InsecureChannelCredentials());

// A fresh mutual-TLS channel to the server at `address` ("<ip>:<port>"),
// dialled as localhost:<port>, which the test servers' certificates name.
std::shared_ptr<::grpc::Channel> DialMTLS(const std::string& address, const MTLSIdentity& identity);

// The status of one health Check, and whether the answer was SERVING.
struct CheckResult {
  ::grpc::Status status;
  bool serving = false;
};

// One health Check within `timeout`.
CheckResult Check(const std::shared_ptr<::grpc::Channel>& channel,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10));

// One health check; true when it answered SERVING.
bool Serving(const std::shared_ptr<::grpc::Channel>& channel,
             std::chrono::milliseconds timeout = std::chrono::seconds(10));

// One MasterPKICall; its answer goes to `response` when not null.
::grpc::Status Deliver(const std::shared_ptr<::grpc::Channel>& channel, const MasterPKITask& task,
                       MasterPKIResponse* response = nullptr,
                       std::chrono::milliseconds timeout = std::chrono::seconds(60));

// Sends `request` as the raw request body of `method`; the response body, if
// any, goes to `response`.
::grpc::Status RawCall(const std::shared_ptr<::grpc::Channel>& channel, const std::string& method,
                       const std::string& request, std::string* response = nullptr,
                       std::chrono::milliseconds timeout = std::chrono::seconds(60));

// A client that a mutual-TLS server must refuse, and what is wrong with it.
struct RefusedClient {
  std::string name;
  std::shared_ptr<::grpc::ChannelCredentials> credentials;
};

// The clients that a mutual-TLS server trusting the client certificates of
// `ca` (common name `ca_cn`) must refuse: one without a certificate, one of an
// unrelated CA, one of an unrelated CA of the same name, one whose
// certificate is only for servers, and one in clear text. The TLS ones trust
// `ca` for the server.
std::vector<RefusedClient> RefusedClients(const KeyPair& ca, std::string_view ca_cn);

}  // namespace kestrune::testing
