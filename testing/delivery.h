// Test support: a whole PKI tree of a new cluster with mutual-TLS material,
// as one delivery carries it, and the mTLS authorities and certificates that
// fit it.
#pragma once

#include <grpcpp/security/credentials.h>

#include <memory>
#include <string>

#include "pkg/kestrune/kestrune.pb.h"
#include "testing/testpki.h"

namespace kestrune::testing {

// A new tree as a delivery, and its mutual-TLS authorities and certificates.
struct Delivery {
  kestrune::MasterPKITask task;
  KeyPair cluster_ca;        // "mtls-cluster-ca", first in the CA bundle
  KeyPair api_hosts_ca;      // "mtls-api-hosts-ca", second in the CA bundle
  KeyPair server;            // "mtls-server-masters", server and client use
  KeyPair client;            // "mtls-client-masters", client use
  KeyPair api_hosts_client;  // a client of the API hosts' CA
};

// A fresh delivery with `task_id`, new_pki_tree set.
Delivery NewDelivery(const std::string& task_id);

// Credentials of a TLS client that trusts the delivery's cluster CA and shows
// `client` (none when null).
std::shared_ptr<::grpc::ChannelCredentials> MTLSClient(const Delivery& delivery,
                                                       const KeyPair* client);

}  // namespace kestrune::testing
