// kestrunectl allowed: what a configuration's allow-list makes of one client.
#include "cmd/kestrunectl/allowed.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "cmd/kestrunectl/ctl_testing.h"
#include "internal/pkg/allow/allow.h"
#include "testing/testpki.h"

namespace kestrune::ctl {
namespace {

using ::testing::HasSubstr;
using testing::KeyPair;

// A scratch directory with a tree's two bundle CAs, a client certificate of
// each and a configuration file written per test.
class AllowedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "allowed_test.XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    // mkdtemp has replaced the XXXXXX of `pattern` in place, so the string now holds the real
    // directory name.
    dir_ = pattern;
    const KeyPair cluster_ca = testing::NewCA("mtls-cluster-ca");
    const KeyPair api_hosts_ca = testing::NewCA("mtls-api-hosts-ca");
    WriteFile(dir_ / "pki/mtls/mtls-cluster-ca.crt", cluster_ca.cert_pem);
    WriteFile(dir_ / "pki/mtls/mtls-api-hosts-ca.crt", api_hosts_ca.cert_pem);
    // Signed by the cluster CA and given one DNS and one URI name, so that a rule with `ca:
    // cluster` matches it and each kind of name has a line to print. The api-host certificate
    // below comes from the other CA and fails that same rule.
    peer_ = testing::NewCert({.cn = "dovrane",
                              .client_auth = true,
                              .alt_names = "DNS:peer.example.org,URI:spiffe://zv/dovrane"},
                             &cluster_ca);
    WriteFile(dir_ / "peer.crt", peer_.cert_pem);
    WriteFile(dir_ / "api-host.crt",
              testing::NewLeaf("api-host", api_hosts_ca, true, false).cert_pem);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Rewrites the configuration on each call, so one test can go through several allow-lists with
  // the certificates of a single SetUp. `allow` follows the log section directly and must
  // therefore be empty or start with a top-level key; `client` supplies the options that select
  // the client.
  RunResult run(const std::string& allow, std::vector<std::string> client) {
    WriteFile(dir_ / "kestrune.yaml", "log:\n  debug: true\n" + allow);
    std::vector<std::string> args = {"allowed", "--config", (dir_ / "kestrune.yaml").string(),
                                     "--dir", (dir_ / "pki").string()};
    args.insert(args.end(), client.begin(), client.end());
    return RunCtl(args);
  }
  std::vector<std::string> cert(const std::string& name) const {
    return {"--cert", (dir_ / name).string()};
  }

  std::filesystem::path dir_;
  KeyPair peer_;
};

TEST_F(AllowedTest, PrintsTheIdentityAndTheRuleThatLetsItIn) {
  // SetUp makes the certificate at run time, so its two fingerprints cannot be literals in the
  // expected text and are computed here.
  auto who = allow::IdentityOfCertificate(peer_.cert_pem);
  ASSERT_TRUE(who.has_value());
  const RunResult r =
      run("allow:\n  clients:\n    - {cn: api-host}\n    - {cn: dovrane, ca: cluster}\n",
          cert("peer.crt"));
  EXPECT_EQ(r.exit_code, kAllowed) << r.err;
  // Rule 0 asks for the cn api-host and fails; rule 1 matches both the cn and the CA, hence the
  // index in clients[1].
  EXPECT_EQ(r.out,
            "client certificate: CN=dovrane\n"
            "  cn: dovrane\n"
            "  dns: peer.example.org\n"
            "  uri: spiffe://zv/dovrane\n"
            "  sha256: " +
                who->Cert->SHA256 +
                "\n"
                "  key_sha256: " +
                who->Cert->KeySHA256 +
                "\n"
                "  ca: cluster\n"
                "allowed by clients[1]: cn=dovrane ca=cluster\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(AllowedTest, ExitsOneWhenDeniedAndZeroWithoutRules) {
  const std::string list =
      "allow:\n  clients: [{ca: cluster}]\n  networks: [10.0.0.0/8, \"fd00::/8\"]\n";
  struct Case {
    std::string allow;
    std::vector<std::string> client;
    int exit_code;
    std::string last_line;
  };
  const std::vector<Case> cases = {
      {list, cert("api-host.crt"), kDenied, "denied: no rule of allow.clients matches"},
      {list, {"--address", "10.2.3.4"}, kAllowed, "allowed by networks[0]: 10.0.0.0/8"},
      {list, {"--address", "fd12::1"}, kAllowed, "allowed by networks[1]: fd00::/8"},
      {list, {"--address", "192.168.0.1"}, kDenied, "denied: no rule of allow.networks matches"},
      {"", cert("api-host.crt"), kAllowed, "allowed by the empty allow.clients list"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.client.back());
    const RunResult r = run(c.allow, c.client);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    // The newlines on both sides make the verdict match as a whole line that follows the identity,
    // not as part of a longer one.
    EXPECT_THAT(r.out, HasSubstr("\n" + c.last_line + "\n"));
  }
}

TEST_F(AllowedTest, BadInputExitsTwo) {
  struct Case {
    std::string allow;
    std::vector<std::string> client;
    std::string err;
  };
  // The first two configurations fail while the rules are built: an IPv4 prefix cannot be longer
  // than 32 bits, and `cname` is not a key of a rule. Giving no client option passes the parser
  // and is refused by RunAllowed, whereas giving both is refused by the parser itself.
  const std::vector<Case> cases = {
      {"allow:\n  networks: [10.0.0.0/33]\n", cert("peer.crt"),
       "error: invalid allow-list: allow.networks[0]: \"10.0.0.0/33\" has no valid prefix "
       "length\n"},
      {"allow:\n  clients:\n    - {cn: dovrane}\n    - {cn: dovrane, cname: dovrane}\n",
       cert("peer.crt"),
       "error: invalid allow-list: allow.clients[1]: unknown key \"cname\" (a rule takes cn, "
       "dns, uri, sha256, key_sha256, ca)\n"},
      {"", cert("missing.crt"),
       "error: open " + (dir_ / "missing.crt").string() + ": no such file or directory\n"},
      {"", {}, "error: give one of --cert and --address\n"},
      {"", {"--address", "10.0.0.1", "--cert", "peer.crt"}, ""},
  };
  for (const Case& c : cases) {
    const RunResult r = run(c.allow, c.client);
    EXPECT_EQ(r.exit_code, kAllowedError);
    // An empty `err` marks the case whose message comes from the command-line parser; its wording
    // is not compared, just the exit status and the empty output.
    if (!c.err.empty()) {
      EXPECT_EQ(r.err, c.err);
    }
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
}  // namespace kestrune::ctl
