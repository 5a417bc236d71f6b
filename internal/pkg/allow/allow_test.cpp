/*
 * Tests the allow rules from configuration to verdict, and the throttle on its own. The
 * certificate tests share a fixture that makes CAs and leaves once, turn them into identities and
 * check them against small rule sets. The network tests start from the RPC framework's peer text,
 * so address extraction is covered as well. The throttle tests pass in their own time points and
 * therefore never wait.
 */
#include "internal/pkg/allow/allow.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/testpki.h"

namespace kestrune::allow {
namespace {

using std::chrono::seconds;
using ::testing::HasSubstr;
using testing::KeyPair;

// Decodes the PEM afresh on each call, so a rule set holds its own CA object, separate from the
// fixture's key pairs.
std::shared_ptr<X509> x509(const KeyPair& pair) {
  auto cert = pki::DecodeCertPEM(pair.cert_pem);
  EXPECT_TRUE(cert.has_value());
  return std::shared_ptr<X509>(cert->release(), X509_free);
}

Identity identity(const KeyPair& pair) {
  auto who = IdentityOfCertificate(pair.cert_pem);
  EXPECT_TRUE(who.has_value());
  // The identity owns its decoded certificate, so it is moved out of the result.
  return std::move(*who);
}

// The certificates of a cluster: a peer signed by the cluster CA, an API host
// signed by the API-hosts CA, and the same names from a stranger's CA.
class ClientRulesTest : public ::testing::Test {
 protected:
  // Runs once for the whole suite, and the tests only read the pairs. The order counts: the CAs
  // must exist before the leaves they sign, and the peer before the imposter that borrows its key.
  static void SetUpTestSuite() {
    cluster_ca_ = new KeyPair(testing::NewCA("mtls-cluster-ca"));
    api_hosts_ca_ = new KeyPair(testing::NewCA("mtls-api-hosts-ca"));
    // Carries the same subject name as the cluster CA, so only the signature can tell the two
    // apart.
    stranger_ca_ = new KeyPair(testing::NewCA("mtls-cluster-ca"));
    // The mixed case in the DNS name makes the tests depend on lowering the certificate's side of
    // the comparison too.
    peer_ =
        new KeyPair(leaf("dovrane", *cluster_ca_, "DNS:Peer.Example.org,URI:spiffe://zv/dovrane"));
    api_host_ = new KeyPair(leaf("api-host-1", *api_hosts_ca_, "DNS:api-1.example.org"));
    // Reuses the peer's names and key. What differs is the signing CA, and with it the
    // certificate's own fingerprint.
    imposter_ = new KeyPair(leaf("dovrane", *stranger_ca_,
                                 "DNS:peer.example.org,URI:spiffe://zv/dovrane", peer_->key_pem));
  }
  static void TearDownTestSuite() {
    for (KeyPair* pair : {cluster_ca_, api_hosts_ca_, stranger_ca_, peer_, api_host_, imposter_}) {
      delete pair;
    }
  }

  // A non-empty `key_pem` puts an existing key into the certificate; only the imposter uses this.
  static KeyPair leaf(std::string cn, const KeyPair& ca, std::string alt_names,
                      std::string key_pem = {}) {
    return testing::NewCert({.cn = std::move(cn),
                             .client_auth = true,
                             .key_pem = std::move(key_pem),
                             .alt_names = std::move(alt_names)},
                            &ca);
  }

  static std::shared_ptr<const RuleSet> build(config::AllowConfig cfg) {
    // Both CAs are present, so "ca" rules built here are decided by the signature and not by a
    // null CA.
    auto rules =
        RuleSet::Build(cfg, {.Cluster = x509(*cluster_ca_), .APIHosts = x509(*api_hosts_ca_)});
    EXPECT_TRUE(rules.has_value()) << rules.error().message();
    return *rules;
  }

  static inline KeyPair* cluster_ca_;
  static inline KeyPair* api_hosts_ca_;
  static inline KeyPair* stranger_ca_;
  static inline KeyPair* peer_;
  static inline KeyPair* api_host_;
  static inline KeyPair* imposter_;
};

TEST_F(ClientRulesTest, EachKeyLetsInOnlyTheCertificatesItNames) {
  // The identities come first because the fingerprint rows below take their values from the peer.
  const Identity peer = identity(*peer_);
  const Identity api_host = identity(*api_host_);
  const Identity imposter = identity(*imposter_);
  struct Case {
    std::string name;
    config::AllowClientConfig rule;
    bool peer, api_host, imposter;
  };
  // The three flags are the expected answers for the peer, the API host and the imposter. Rows
  // where the imposter passes show what a key does not prove: cn, dns, uri and key_sha256 can all
  // be met by a stranger's certificate, while sha256 and ca cannot. The last row matches the
  // peer's cn but not its issuer, which shows that all keys of a rule must hold.
  const std::vector<Case> cases = {
      {"cn", {.CN = "dovrane"}, true, false, true},
      {"cn is exact", {.CN = "Dovrane"}, false, false, false},
      {"dns ignores case", {.DNS = "peer.EXAMPLE.org"}, true, false, true},
      {"uri", {.URI = "spiffe://zv/dovrane"}, true, false, true},
      {"uri is exact", {.URI = "spiffe://zv/Dovrane"}, false, false, false},
      {"sha256", {.SHA256 = peer.Cert->SHA256}, true, false, false},
      {"key_sha256 follows the key", {.KeySHA256 = peer.Cert->KeySHA256}, true, false, true},
      {"ca cluster", {.CA = "cluster"}, true, false, false},
      {"ca api-hosts", {.CA = "api-hosts"}, false, true, false},
      {"cn and ca", {.CN = "dovrane", .CA = "cluster"}, true, false, false},
      {"cn and the wrong ca", {.CN = "dovrane", .CA = "api-hosts"}, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets its own rule set, so no other rule can let a caller in.
    const auto rules = build({.Clients = {c.rule}});
    EXPECT_EQ(rules->Check(peer).Allowed, c.peer);
    EXPECT_EQ(rules->Check(api_host).Allowed, c.api_host);
    EXPECT_EQ(rules->Check(imposter).Allowed, c.imposter);
  }
}

TEST_F(ClientRulesTest, FingerprintsAreReadAsOpenSSLPrintsThem) {
  const Identity peer = identity(*peer_);
  std::string printed;  // "AB:CD:..." as openssl x509 -fingerprint -sha256
  // Takes the 64 digits two at a time, giving 32 upper-case pairs joined by 31 colons.
  for (size_t i = 0; i < peer.Cert->SHA256.size(); i += 2) {
    if (i > 0) printed += ':';
    printed += static_cast<char>(std::toupper(peer.Cert->SHA256[i]));
    printed += static_cast<char>(std::toupper(peer.Cert->SHA256[i + 1]));
  }
  const auto rules = build({.Clients = {{.SHA256 = printed}}});
  // The rule's text shows the fingerprint in its normal form, without colons and in lower case,
  // not as it was configured.
  EXPECT_EQ(rules->Check(peer).Rule, "clients[0]: sha256=" + peer.Cert->SHA256);
}

TEST_F(ClientRulesTest, TheFirstMatchingRuleIsNamed) {
  // The first rule names another certificate, so the peer is let in by index 1. The imposter has
  // the right cn but the wrong issuer, and its empty Rule means a refusal.
  const auto rules = build({.Clients = {{.CN = "api-host-1"}, {.CN = "dovrane", .CA = "cluster"}}});
  EXPECT_EQ(rules->Check(identity(*peer_)).Rule, "clients[1]: cn=dovrane ca=cluster");
  EXPECT_EQ(rules->Check(identity(*imposter_)).Rule, "");
}

TEST_F(ClientRulesTest, ACAThatCouldNotBeReadMatchesNoClient) {
  // The empty second argument leaves both CAs null. Building still succeeds, and the refusal comes
  // only at the check.
  auto rules = RuleSet::Build({.Clients = {{.CA = "cluster"}}}, {});
  ASSERT_TRUE(rules.has_value());
  EXPECT_FALSE((*rules)->Check(identity(*peer_)).Allowed);
}

TEST_F(ClientRulesTest, EachListOnlyBindsItsOwnTransport) {
  const auto clients_only = build({.Clients = {{.CN = "api-host-1"}}});
  EXPECT_FALSE(clients_only->Check(identity(*peer_)).Allowed);
  // With no networks listed, a clear-text caller is let in although the client list would refuse
  // the peer's certificate.
  EXPECT_EQ(clients_only->Check(IdentityOfPeer("ipv4:10.9.9.9:4000")).Rule,
            "the empty allow.networks list");
  const auto networks_only = build({.Networks = {"10.0.0.0/8"}});
  EXPECT_FALSE(networks_only->Check(IdentityOfPeer("ipv4:192.168.0.1:4000")).Allowed);
  // The reverse case: even the stranger's certificate passes, because the client list is empty and
  // the networks do not apply to it.
  EXPECT_TRUE(networks_only->Check(identity(*imposter_)).Allowed);
  EXPECT_TRUE(build({})->Empty());
}

TEST_F(ClientRulesTest, NamesTheSubjectOrTheAddress) {
  EXPECT_EQ(identity(*peer_).Name(), "CN=dovrane");
  // The brackets and the port are gone from the name.
  EXPECT_EQ(IdentityOfPeer("ipv6:[::1]:5000").Name(), "::1");
  EXPECT_EQ(IdentityOfPeer("ipv4:10.0.0.1:5000").Name(), "10.0.0.1");
}

TEST(NetworkRulesTest, MatchesAddressesOfBothFamilies) {
  auto rules = RuleSet::Build(
      {.Networks = {"127.0.0.1", "10.1.0.0/16", "fd00:1::/32", "::ffff:192.168.0.0/112"}}, {});
  ASSERT_TRUE(rules.has_value()) << rules.error().message();
  struct Case {
    std::string peer;
    std::string rule;  // empty: denied
  };
  // A mapped caller matches the plain IPv4 entry, and a plain IPv4 caller the mapped one. In
  // fd00:1::/32 the prefix covers the first two groups, so fd00:1:ffff::7 is inside and fd00:2::7
  // is not. The percent-encoded brackets must be understood as well, and a Unix socket has no
  // address to match.
  const std::vector<Case> cases = {
      {"ipv4:127.0.0.1:5000", "networks[0]: 127.0.0.1"},
      {"ipv4:127.0.0.2:5000", ""},
      {"ipv6:[::ffff:127.0.0.1]:5000", "networks[0]: 127.0.0.1"},
      {"ipv4:10.1.255.3:5000", "networks[1]: 10.1.0.0/16"},
      {"ipv4:10.2.0.1:5000", ""},
      {"ipv6:[fd00:1:ffff::7]:5000", "networks[2]: fd00:1::/32"},
      {"ipv6:[fd00:2::7]:5000", ""},
      {"ipv6:[::1]:5000", ""},
      {"ipv6:%5Bfd00:1::8%5D:5000", "networks[2]: fd00:1::/32"},
      {"ipv4:192.168.3.4:5000", "networks[3]: ::ffff:192.168.0.0/112"},
      {"unix:/run/x.sock", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.peer);
    const Verdict verdict = (*rules)->Check(IdentityOfPeer(c.peer));
    // Checked along with the text, so an allowed caller without a rule name, or a refused one with
    // a name, would fail.
    EXPECT_EQ(verdict.Allowed, !c.rule.empty());
    EXPECT_EQ(verdict.Rule, c.rule);
  }
}

TEST(RuleSetTest, RefusesEntriesThatAreNotValid) {
  struct Case {
    config::AllowConfig cfg;
    std::string error;
  };
  // Messages are compared in full, index included; a valid entry in front shows that the index
  // points at the faulty one. Of two unknown keys only the first is reported. The prefix rows sit
  // just outside the limits: 33 for IPv4, 129 for IPv6, and 95 for a mapped address, whose lowest
  // is 96.
  const std::vector<Case> cases = {
      {{.Clients = {{.CN = "a"}, {}}},
       "allow.clients[1]: a rule needs one of cn, dns, uri, sha256, key_sha256, ca"},
      {{.Clients = {{.SHA256 = "abcd"}}}, "allow.clients[0]: sha256 is not 64 hexadecimal digits"},
      {{.Clients = {{.KeySHA256 = std::string(64, 'g')}}},
       "allow.clients[0]: key_sha256 is not 64 hexadecimal digits"},
      {{.Clients = {{.CA = "Cluster"}}},
       "allow.clients[0]: ca \"Cluster\" is neither \"cluster\" nor \"api-hosts\""},
      {{.Clients = {{.CN = "a"}, {.CN = "b", .UnknownKeys = {"cname", "CA"}}}},
       "allow.clients[1]: unknown key \"cname\" (a rule takes cn, dns, uri, sha256, key_sha256, "
       "ca)"},
      {{.Networks = {"10.0.0.0/33"}},
       "allow.networks[0]: \"10.0.0.0/33\" has no valid prefix length"},
      {{.Networks = {"10.0.0.0/"}}, "allow.networks[0]: \"10.0.0.0/\" has no valid prefix length"},
      {{.Networks = {"::/129"}}, "allow.networks[0]: \"::/129\" has no valid prefix length"},
      {{.Networks = {"::ffff:10.0.0.0/95"}},
       "allow.networks[0]: \"::ffff:10.0.0.0/95\" has no valid prefix length"},
      {{.Networks = {"10.0.0.1/8"}},
       "allow.networks[0]: \"10.0.0.1/8\" has bits set past its prefix length"},
      {{.Networks = {"localhost"}},
       "allow.networks[0]: \"localhost\" is not an IPv4 or IPv6 address"},
  };
  for (const Case& c : cases) {
    // No CAs are needed, since a "ca" value is judged by its name alone.
    auto rules = RuleSet::Build(c.cfg, {});
    // Must stop the test here, because error() may only be read when building failed.
    ASSERT_FALSE(rules.has_value()) << c.error;
    EXPECT_EQ(rules.error().message(), c.error);
  }
}

TEST(WarnThrottleTest, LogsOncePerPeerAndIntervalAndCountsTheRest) {
  WarnThrottle throttle;
  const auto start = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  EXPECT_EQ(throttle.Note("a", start), 0);
  EXPECT_EQ(throttle.Note("b", start), 0);
  EXPECT_EQ(throttle.Note("a", start + seconds(1)), std::nullopt);
  EXPECT_EQ(throttle.Note("a", start + seconds(59)), std::nullopt);
  // Exactly one interval after the first refusal this one is logged again, and it reports the two
  // counted at 1 and 59 seconds.
  EXPECT_EQ(throttle.Note("a", start + seconds(60)), 2);
  EXPECT_EQ(throttle.Note("a", start + seconds(61)), std::nullopt);
  // Peer "b" has its own entry: its interval has passed too, with nothing counted in between.
  EXPECT_EQ(throttle.Note("b", start + seconds(61)), 0);
}

TEST(WarnThrottleTest, ManyPeersShareOneEntryOnceItIsFull) {
  WarnThrottle throttle;
  const auto start = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  // Fills the map with entries logged at the same moment, so none is old enough to be swept while
  // the clock stands at `start`.
  for (size_t i = 0; i < WarnThrottle::kMaxPeers; ++i) {
    ASSERT_EQ(throttle.Note("peer" + std::to_string(i), start), 0);
  }
  EXPECT_EQ(throttle.Note("late-1", start), 0);
  // "late-1" created the shared entry, so "late-2" falls within its interval although it was never
  // seen before.
  EXPECT_EQ(throttle.Note("late-2", start), std::nullopt);
  // Once the interval has passed, the old entries make room again.
  EXPECT_EQ(throttle.Note("late-3", start + seconds(60)), 0);
}

}  // namespace
}  // namespace kestrune::allow
