/*
 * Checks how the server is built from certificate files and which clients can then talk to it. The
 * first tests call the two constructor functions on files in a temporary directory and compare
 * exact error texts; the later ones hand the built server to MTLSServing, which serves it from a
 * thread on a free port, and connect with gRPC channels or the openssl program. The keys and
 * certificates come from one shared set made by pki(), and tests write copies into their own
 * directory, so damaging a file touches no other test.
 */
#include "internal/app/kestrune/transport.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>

#include "lib/pkg/grpcutil/listener.h"
#include "testing/clients.h"
#include "testing/echo_service.h"
#include "testing/testpki.h"

namespace kestrune::app {
namespace {

namespace fs = std::filesystem;
using kestrune::testing::CallEcho;
using kestrune::testing::EchoService;
using kestrune::testing::KeyPair;
using kestrune::testing::NewCA;
using kestrune::testing::NewCert;
using kestrune::testing::NewLeaf;

void writeText(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

kestrune::testing::CertOptions intermediateOptions() {
  kestrune::testing::CertOptions options;
  options.cn = "kestrune-test-intermediate";
  options.is_ca = true;
  return options;
}

// Two CAs and the certificates made from them, shared by every test: key
// generation is slow.
struct Pki {
  // Members are made in the order they are declared, so a signer must stand above the certificates
  // it signs.
  KeyPair ca1 = NewCA("kestrune-test-ca-1");
  KeyPair ca2 = NewCA("kestrune-test-ca-2");
  KeyPair intermediate = NewCert(intermediateOptions(), &ca1);
  // Signed by the intermediate and not by a root, so the server must present the intermediate too
  // for a client that knows only ca1.
  KeyPair server =
      NewLeaf("mtls-server-masters", intermediate, /*client_auth=*/false, /*server_auth=*/true);
  KeyPair client1 = NewLeaf("dovrane", ca1, /*client_auth=*/true, /*server_auth=*/false);
  // It has the same name as client1 but another signer, which shows whether CAs after the first in
  // the bundle count.
  KeyPair client2 = NewLeaf("dovrane", ca2, true, false);
  // A CA and a server key that the server's TLS context refuses.
  KeyPair weak_ca = NewCA("kestrune-test-weak-ca", kestrune::testing::NewRsaKeyPem(1024));
  KeyPair weak_server = NewLeaf("mtls-server-masters", intermediate, false, true,
                                kestrune::testing::NewRsaKeyPem(1024));
};

const Pki& pki() {
  // Built on the first call and never freed, so the reference stays valid until the process ends.
  static const Pki* const shared = new Pki;
  return *shared;
}

// Gives each test its own directory, three file paths inside it and a logger. The certificate
// files do not exist until writeMTLSFiles is called, so a test that skips it gets the clear-text
// server.
class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this must be a writable array.
    char name[] = "/tmp/transport_test.XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    dir_ = name;
    cfg_ = {.ClientsCACertPath = dir_ / "mtls-ca-bundle.crt",
            .CertPath = dir_ / "mtls-server-masters.crt",
            .KeyPath = dir_ / "mtls-server-masters.key"};
    auto logger =
        log::InitLogger({.File = dir_ / "kestrune.log", .UseStdout = false, .Debug = true});
    ASSERT_TRUE(logger);
    log_.emplace(*logger);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Writes the CA bundle (both CAs), the server's chain and its key.
  void writeMTLSFiles() {
    writeText(cfg_.ClientsCACertPath, pki().ca1.cert_pem + pki().ca2.cert_pem);
    writeText(cfg_.CertPath, pki().server.cert_pem + pki().intermediate.cert_pem);
    writeText(cfg_.KeyPath, pki().server.key_pem);
  }

  std::string logText() const { return readText(dir_ / "kestrune.log"); }

  // NewTLSServerWithFallback's error text, or "" when it succeeded.
  std::string fallbackError() {
    auto server = NewTLSServerWithFallback(*log_, cfg_);
    return server ? "" : server.error().message();
  }

  fs::path dir_;
  MTLSServerConfig cfg_;
  std::optional<log::Logger> log_;
};

TEST_F(TransportTest, FallsBackToClearTextOnlyWhenTheServerCertificateIsMissing) {
  // A missing parent directory gives the same ENOENT from stat as a missing file, so it selects
  // clear text too.
  cfg_.CertPath =
      dir_ / "pki" / "mtls" / "mtls-server-masters.crt";  // not even the directory exists
  auto server = NewTLSServerWithFallback(*log_, cfg_);
  ASSERT_TRUE(server) << server.error().message();
  EXPECT_NE(logText().find("mTLS certificates not found, starting insecure GRPC-server"),
            std::string::npos);
  EXPECT_EQ(logText().find("mTLS certificates found"), std::string::npos);
}

TEST_F(TransportTest, ReportsEveryFailureWithItsPaths) {
  const std::string ca = cfg_.ClientsCACertPath;
  const std::string crt = cfg_.CertPath;
  const std::string key = cfg_.KeyPath;
  const std::string prefix = "failed to create mTLS GRPC-server: ";
  const std::string pair =
      "failed to load server certificate or key pair from \"" + crt + "\" or \"" + key + "\": ";
  // Each case starts from a complete, working set of files, breaks it in `prepare` and gives the
  // full error text, paths included.
  struct Case {
    std::string name;
    std::function<void()> prepare;
    std::string error;
  } cases[] = {
      {"missing CA bundle", [&] { fs::remove(ca); },
       prefix + "failed to read clients CA certificate from \"" + ca + "\": open " + ca +
           ": no such file or directory"},
      {"empty CA bundle", [&] { writeText(ca, ""); },
       prefix + "failed to append client CA certificate from \"" + ca +
           "\": failed to append client CA certificate"},
      {"CA bundle without a certificate",
       [&] {
         // Plain text, a key block and a CERTIFICATE block that does not load add up to no CA at
         // all, so the result is the same fixed error as for an empty bundle.
         writeText(
             ca, "junk\n" + pki().ca1.key_pem +
                     "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydA==\n-----END CERTIFICATE-----\n");
       },
       prefix + "failed to append client CA certificate from \"" + ca +
           "\": failed to append client CA certificate"},
      {"no usable CA in the bundle", [&] { writeText(ca, pki().weak_ca.cert_pem); },
       prefix + "failed to append client CA certificate from \"" + ca +
           "\": CA \"CN=kestrune-test-weak-ca\": key too small for the server's security "
           "level (1024 bits, at least 2048)"},
      {"server key too small",
       [&] {
         // Certificate and key match each other, which leaves only the 1024-bit size to be
         // refused.
         writeText(crt, pki().weak_server.cert_pem + pki().intermediate.cert_pem);
         writeText(key, pki().weak_server.key_pem);
       },
       prefix + pair + "key too small for the server's security level (1024 bits, at least 2048)"},
      {"missing key", [&] { fs::remove(key); },
       prefix + pair + "open " + key + ": no such file or directory"},
      {"foreign key", [&] { writeText(key, pki().client1.key_pem); },
       prefix + pair + "tls: private key does not match public key"},
      {"no key in key file", [&] { writeText(key, pki().server.cert_pem); },
       prefix + pair + "tls: failed to find any PEM data in key input"},
      {"no certificate in certificate file", [&] { writeText(crt, pki().server.key_pem); },
       prefix + pair + "tls: failed to find any certificate PEM data in certificate input"},
      {"certificate path is a directory",
       [&] {
         // stat succeeds on a directory, so the secure server is chosen and the failure comes from
         // reading the file.
         fs::remove(crt);
         fs::create_directory(crt);
       },
       prefix + pair + "read " + crt + ": is a directory"},
      {"status query fails", [&] { cfg_.CertPath = ca + "/mtls-server-masters.crt"; },
       "failed to stat mTLS server certificate: stat " + ca +
           "/mtls-server-masters.crt: not a directory"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One case leaves a directory at this path, which could not be opened for writing, so it is
    // removed before the files are written again.
    fs::remove_all(crt);
    writeMTLSFiles();
    // The "status query fails" case points CertPath below the CA bundle, a regular file; stat then
    // gives ENOTDIR instead of ENOENT, and there is no fallback. Setting the path here keeps the
    // cases independent of their order.
    cfg_.CertPath = crt;
    c.prepare();
    EXPECT_EQ(fallbackError(), c.error);
  }
  // Both log lines of the secure choice, never the insecure one.
  EXPECT_NE(logText().find("mTLS certificates found, starting secure GRPC-server"),
            std::string::npos);
  EXPECT_EQ(logText().find("not found"), std::string::npos);
}

TEST_F(TransportTest, KeepsTheFixedErrorAndQuotesOddPaths) {
  writeMTLSFiles();
  // The name holds quotes, a backslash and a newline. The expected message shows them escaped, so
  // an odd path stays readable on one line.
  const fs::path odd = dir_ / "a \"b\"\\c\n";
  fs::create_directory(odd);
  cfg_.ClientsCACertPath = odd / "bundle.crt";
  writeText(cfg_.ClientsCACertPath, "");
  auto server = NewMTLSServer(cfg_);
  ASSERT_FALSE(server);
  // Wrapping adds text but keeps the cause, so a caller can still test for the fixed error.
  EXPECT_TRUE(server.error().Is(errAppendClientCACert));
  EXPECT_EQ(server.error().message(),
            "failed to append client CA certificate from \"" + dir_.string() +
                "/a \\\"b\\\"\\\\c\\n/bundle.crt\": failed to append client CA certificate");
}

// A mutual-TLS server with an echo service, serving on every loopback address.
class MTLSServing {
 public:
  // The service is registered before serving starts, and the thread comes last because its lambda
  // uses server_ and listener_, which must be set by then.
  explicit MTLSServing(std::unique_ptr<lib::grpcutil::Server> server) : server_(std::move(server)) {
    server_->RegisterService(&echo_);
    auto listener = lib::grpcutil::Listen("tcp", ":0");
    EXPECT_TRUE(listener);
    listener_ = std::move(*listener);
    // The host part may hold colons too, so the last one counts: "[::]:40001" gives index 4 and
    // the port "40001".
    port_ = listener_->Address().substr(listener_->Address().rfind(':') + 1);
    served_ = std::async(std::launch::async, [this] { return server_->Serve(*listener_); });
  }
  // GracefulStop makes Serve return; waiting for the thread then keeps it from using members that
  // are being destroyed.
  ~MTLSServing() {
    server_->GracefulStop();
    served_.wait();
  }
  const std::string& port() const { return port_; }

  // The status of an Echo call made with `credentials`.
  ::grpc::Status Call(const std::shared_ptr<::grpc::ChannelCredentials>& credentials) {
    return CallEcho(::grpc::CreateChannel("localhost:" + port_, credentials), "hello",
                    std::chrono::seconds(10))
        .status;
  }

 private:
  // Declared before server_ and so destroyed after it, because the server was given a pointer to
  // this service.
  EchoService echo_;
  std::unique_ptr<lib::grpcutil::Server> server_;
  std::optional<lib::grpcutil::Listener> listener_;
  std::string port_;
  std::future<errors::Status> served_;
};

// Credentials of a TLS client that trusts the first CA and shows `client`.
std::shared_ptr<::grpc::ChannelCredentials> tlsClient(const KeyPair& client) {
  // The trusted CA is for checking the server only, so client2 is given ca1 here as well, although
  // its own certificate comes from ca2.
  return kestrune::testing::TLSCredentials({pki().ca1.cert_pem, client.cert_pem, client.key_pem});
}

// The exit status and output of `openssl s_client` offering only `version`.
std::pair<int, std::string> opensslClient(const std::string& port, const std::string& version,
                                          const fs::path& dir) {
  writeText(dir / "client.crt", pki().client1.cert_pem);
  writeText(dir / "client.key", pki().client1.key_pem);
  writeText(dir / "ca.crt", pki().ca1.cert_pem);
  const fs::path out = dir / "s_client.out";
  // timeout ends a hanging client after 20 seconds, and the empty input makes s_client close after
  // the handshake instead of waiting for typing.
  const std::string command =
      "/usr/bin/timeout 20 /usr/bin/openssl s_client -connect 127.0.0.1:" + port + " " + version +
      " -alpn h2 -cert " + (dir / "client.crt").string() + " -key " +
      (dir / "client.key").string() + " -CAfile " + (dir / "ca.crt").string() + " </dev/null >" +
      out.string() + " 2>&1";
  const int status = std::system(command.c_str());
  // A shell that did not exit normally gives -1, which cannot be taken for success.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, readText(out)};
}

TEST_F(TransportTest, MutualTLSAcceptsOnlyVerifiedClientsOverTLS13) {
  writeMTLSFiles();
  // A PKCS #8 key loads as well as a PKCS #1 one.
  writeText(cfg_.KeyPath, kestrune::testing::ToPkcs8Pem(pki().server.key_pem));
  auto server = NewTLSServerWithFallback(*log_, cfg_);
  ASSERT_TRUE(server) << server.error().message();
  MTLSServing serving(std::move(*server));

  EXPECT_TRUE(serving.Call(tlsClient(pki().client1)).ok())
      << "client of the first CA of the bundle";
  EXPECT_TRUE(serving.Call(tlsClient(pki().client2)).ok())
      << "client of the second CA of the bundle";
  for (const auto& refused : kestrune::testing::RefusedClients(pki().ca1, "kestrune-test-ca-1")) {
    EXPECT_FALSE(serving.Call(refused.credentials).ok()) << refused.name;
  }

  // The client offers TLS 1.2 alone, so with a server that takes only 1.3 there is no common
  // version and the exit status is not zero. The same command with 1.3 must succeed, which shows
  // that the version is refused and not the files.
  const auto [tls12_status, tls12_output] = opensslClient(serving.port(), "-tls1_2", dir_);
  EXPECT_NE(tls12_status, 0) << tls12_output;
  EXPECT_EQ(tls12_output.find("TLSv1.2, Cipher"), std::string::npos) << tls12_output;
  const auto [tls13_status, tls13_output] = opensslClient(serving.port(), "-tls1_3", dir_);
  EXPECT_EQ(tls13_status, 0) << tls13_output;
  EXPECT_NE(tls13_output.find("TLSv1.3"), std::string::npos) << tls13_output;
}

// No certificate files are written, so the fallback server is built. The second call shows that it
// completes no TLS connection, even for a client the mutual-TLS server accepts.
TEST_F(TransportTest, ClearTextServerRefusesTLSClients) {
  auto server = NewTLSServerWithFallback(*log_, cfg_);
  ASSERT_TRUE(server) << server.error().message();
  MTLSServing serving(std::move(*server));
  EXPECT_TRUE(serving.Call(::grpc::InsecureChannelCredentials()).ok());
  EXPECT_FALSE(serving.Call(tlsClient(pki().client1)).ok());
}

}  // namespace
}  // namespace kestrune::app
