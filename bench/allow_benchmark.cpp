// What the allow-list adds to one call: reading the caller's certificate and
// checking it against a list of four client rules (the matching one last,
// bound to its CA), next to the check of a clear-text caller's address.
#include <benchmark/benchmark.h>

#include "internal/pkg/allow/allow.h"
#include "testing/testpki.h"

namespace kestrune::allow {
namespace {

void BM_CheckCertificate(benchmark::State& state) {
  const testing::KeyPair ca = testing::NewCA("mtls-cluster-ca");
  const testing::KeyPair client = testing::NewLeaf("mtls-client-masters", ca, true, false);
  auto cluster = pki::DecodeCertPEM(ca.cert_pem);
  auto rules = RuleSet::Build({.Clients = {{.CN = "someone-else"},
                                           {.DNS = "peer.example.org"},
                                           {.URI = "spiffe://zv/peer"},
                                           {.CN = "mtls-client-masters", .CA = "cluster"}}},
                              {.Cluster = std::shared_ptr<X509>(cluster->release(), X509_free)});
  if (!rules) return state.SkipWithError("no rules");
  for (auto _ : state) {
    auto who = IdentityOfCertificate(client.cert_pem);
    const Verdict verdict = (*rules)->Check(*who);
    if (!verdict.Allowed) return state.SkipWithError("denied");
    benchmark::DoNotOptimize(verdict);
  }
}
BENCHMARK(BM_CheckCertificate)->Unit(benchmark::kMicrosecond);

void BM_CheckAddress(benchmark::State& state) {
  auto rules = RuleSet::Build({.Networks = {"10.0.0.0/8", "fd00::/64", "192.168.7.0/24"}}, {});
  if (!rules) return state.SkipWithError("no rules");
  for (auto _ : state) {
    const Verdict verdict = (*rules)->Check(IdentityOfPeer("ipv4:192.168.7.20:51234"));
    if (!verdict.Allowed) return state.SkipWithError("denied");
    benchmark::DoNotOptimize(verdict);
  }
}
BENCHMARK(BM_CheckAddress)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kestrune::allow
