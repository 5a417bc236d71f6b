// The checks of the server's material side by side with what a real TLS
// server does with the same material: gRPC's server built with
// grpc::SslServerCredentials, as the daemon builds it, under the server's
// settings, and a TLS 1.3 client that shows a certificate.
#include "pki/pkg/pki/servertls.h"

#include <arpa/inet.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <string>

#include "lib/pkg/openssl/openssl.h"
#include "testing/testpki.h"

namespace kestrune::pki {
namespace {

using kestrune::testing::CertOptions;
using kestrune::testing::KeyPair;
using kestrune::testing::NewCA;
using kestrune::testing::NewCert;
using kestrune::testing::NewLeaf;
using kestrune::testing::NewRsaKeyPem;
using kestrune::testing::SharedRsaKeyPem;

using SSLCtxPtr = lib::openssl::Ptr<SSL_CTX, SSL_CTX_free>;
using SSLPtr = lib::openssl::Ptr<SSL, SSL_free>;
using BioPtr = lib::openssl::Ptr<BIO, BIO_free>;

// ---- the real server ----

// A connection to 127.0.0.1:`port`, closed when it goes out of scope, whose
// reads give up after 10 seconds.
class Connection {
 public:
  explicit Connection(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const timeval limit{.tv_sec = 10, .tv_usec = 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() { ::close(fd_); }
  int fd() const { return connected_ ? fd_ : -1; }

 private:
  int fd_;
  bool connected_ = false;
};

// Whether a TLS 1.3 client showing `client` completes its handshake with the
// server on `port` and then hears the server's HTTP/2 settings. The client
// takes any server certificate and any key size: only the server decides.
bool serverAnswers(int port, const KeyPair& client) {
  // A server that refuses the client closes the connection under its writes.
  std::signal(SIGPIPE, SIG_IGN);
  SSLCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  SSL_CTX_set_security_level(ctx.get(), 0);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  static constexpr unsigned char kH2[] = {2, 'h', '2'};
  SSL_CTX_set_alpn_protos(ctx.get(), kH2, sizeof kH2);
  BioPtr cert_in(BIO_new_mem_buf(client.cert_pem.data(), static_cast<int>(client.cert_pem.size())));
  BioPtr key_in(BIO_new_mem_buf(client.key_pem.data(), static_cast<int>(client.key_pem.size())));
  X509Ptr cert(PEM_read_bio_X509(cert_in.get(), nullptr, nullptr, nullptr));
  EVPPKeyPtr key(PEM_read_bio_PrivateKey(key_in.get(), nullptr, nullptr, nullptr));
  EXPECT_EQ(SSL_CTX_use_certificate(ctx.get(), cert.get()), 1);
  EXPECT_EQ(SSL_CTX_use_PrivateKey(ctx.get(), key.get()), 1);

  Connection connection(port);
  SSLPtr ssl(SSL_new(ctx.get()));
  SSL_set_fd(ssl.get(), connection.fd());
  bool answered = false;
  if (SSL_connect(ssl.get()) == 1) {
    // The client's preface and empty settings; a server that refused the
    // client's certificate answers with an alert instead of its settings.
    static constexpr char kPreface[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\0\0\0\4\0\0\0\0\0";
    char answer[64];
    answered = SSL_write(ssl.get(), kPreface, sizeof kPreface - 1) > 0 &&
               SSL_read(ssl.get(), answer, sizeof answer) > 0;
  }
  ERR_clear_error();
  return answered;
}

// gRPC's TLS server on a loopback port with `chain`, `key` and the client CA
// `bundle`, under the server's TLS settings, as the daemon builds it.
class RealServer {
 public:
  RealServer(const std::string& chain, const std::string& key, const std::string& bundle) {
    EXPECT_TRUE(UseServerTLSSettings());
    ::grpc::SslServerCredentialsOptions tls(
        GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
    tls.pem_root_certs = bundle;
    tls.pem_key_cert_pairs.push_back({key, chain});
    ::grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", ::grpc::SslServerCredentials(tls), &port_);
    builder.RegisterCallbackGenericService(&generic_);
    server_ = builder.BuildAndStart();
  }
  RealServer(const RealServer&) = delete;
  RealServer& operator=(const RealServer&) = delete;
  ~RealServer() {
    if (server_) server_->Shutdown(std::chrono::system_clock::now());
  }

  // Whether gRPC started the server and it answers a client showing `client`.
  bool Answers(const KeyPair& client) const {
    return server_ != nullptr && serverAnswers(port_, client);
  }

 private:
  ::grpc::CallbackGenericService generic_;
  int port_ = 0;
  std::unique_ptr<::grpc::Server> server_;
};

// ---- the material ----

CertOptions caOptions(std::string cn) { return {.cn = std::move(cn), .is_ca = true}; }

// Certificates and keys shared by every case: key generation is slow. The
// leaves share one 2048-bit key unless a case is about their key.
struct Material {
  std::string weak_key = NewRsaKeyPem(1024);
  std::string large_key = NewRsaKeyPem(3072);
  KeyPair ca = NewCA("kestrune-test-ca");
  KeyPair weak_ca = NewCA("kestrune-weak-ca", weak_key);
  KeyPair sha1_root = NewCert({.cn = "kestrune-sha1-root", .is_ca = true, .digest = "SHA1"});
  KeyPair intermediate = NewCert(caOptions("kestrune-intermediate"), &ca);
  KeyPair weak_intermediate =
      NewCert({.cn = "kestrune-weak-intermediate", .is_ca = true, .key_pem = weak_key}, &ca);
  KeyPair sha1_intermediate =
      NewCert({.cn = "kestrune-sha1-intermediate", .is_ca = true, .digest = "SHA1"}, &ca);
  KeyPair client = leaf("kestrune-client", ca);

  // A server certificate (server and client authentication) for `cn` signed
  // by `issuer`, with `opts` changed by `change`.
  static KeyPair server(const KeyPair& issuer,
                        const std::function<void(CertOptions&)>& change = {}) {
    CertOptions opts{.cn = "mtls-server-masters",
                     .client_auth = true,
                     .server_auth = true,
                     .key_pem = SharedRsaKeyPem()};
    if (change) change(opts);
    return NewCert(opts, &issuer);
  }
  // A client certificate signed by `issuer`.
  static KeyPair leaf(std::string_view cn, const KeyPair& issuer) {
    return NewLeaf(cn, issuer, /*client_auth=*/true, /*server_auth=*/false, SharedRsaKeyPem());
  }
};

const Material& material() {
  static const Material* const shared = new Material;
  return *shared;
}

// The error text of `status`, or "" on success.
std::string refusalOf(const errors::Status& status) {
  return status ? "" : status.error().message();
}

// ---- the server's pair ----

// What the server is given: its certificate file, its key file and the CA
// bundle. Every bundle holds the CA of Material::client.
struct ServerFiles {
  std::string chain, key, bundle;
};

struct PairCase {
  std::string name;
  std::function<ServerFiles(const Material&)> files;
  std::string refusal;  // CheckServerContext's error; empty when the server serves
};

class ServerPairTest : public ::testing::TestWithParam<PairCase> {};

// The check refuses exactly the pairs with which gRPC's server either does not
// start or completes no handshake, and says why.
TEST_P(ServerPairTest, CheckAgreesWithTheRealServer) {
  const Material& m = material();
  const ServerFiles files = GetParam().files(m);
  auto pair = LoadServerKeyPair(files.chain, files.key);
  ASSERT_TRUE(pair) << pair.error().message();
  const std::string refusal =
      refusalOf(CheckServerContext(*pair, ClientCACertificates(files.bundle)));
  EXPECT_EQ(refusal, GetParam().refusal);

  const RealServer real(files.chain, files.key, files.bundle);
  EXPECT_EQ(real.Answers(m.client), refusal.empty());
}

// A server certificate of `m.ca` with `change` made to it, and `m.ca` alone
// as the bundle.
std::function<ServerFiles(const Material&)> serverOfTheCA(
    std::function<void(CertOptions&)> change) {
  return [change = std::move(change)](const Material& m) {
    const KeyPair server = Material::server(m.ca, change);
    return ServerFiles{server.cert_pem, server.key_pem, m.ca.cert_pem};
  };
}

// A server certificate of `issuer`, sent with the rest of its file `tail`,
// before a bundle of `m.ca` and `extra`.
ServerFiles issuedBy(const Material& m, const KeyPair& issuer, const std::string& tail,
                     const std::string& extra) {
  const KeyPair server = Material::server(issuer);
  return {server.cert_pem + tail, server.key_pem, m.ca.cert_pem + extra};
}

constexpr const char* kKeyTooSmall =
    "key too small for the server's security level (1024 bits, at least 2048)";
constexpr const char* kSHA1TooWeak =
    "signature algorithm too weak for the server's security level (sha1WithRSAEncryption)";

INSTANTIATE_TEST_SUITE_P(
    Cases, ServerPairTest,
    ::testing::Values(
        PairCase{"Good", serverOfTheCA({}), ""},
        PairCase{"KeyOf3072Bits",
                 serverOfTheCA([](CertOptions& o) { o.key_pem = material().large_key; }), ""},
        PairCase{"KeyOf1024Bits",
                 serverOfTheCA([](CertOptions& o) { o.key_pem = material().weak_key; }),
                 kKeyTooSmall},
        PairCase{"SignedWithSHA1", serverOfTheCA([](CertOptions& o) { o.digest = "SHA1"; }),
                 kSHA1TooWeak},
        // No signature of a self-signed certificate is checked.
        PairCase{"SelfSignedWithSHA1",
                 [](const Material& m) {
                   const KeyPair self = NewCert({.cn = "mtls-server-masters",
                                                 .server_auth = true,
                                                 .key_pem = SharedRsaKeyPem(),
                                                 .digest = "SHA1"});
                   return ServerFiles{self.cert_pem, self.key_pem, m.ca.cert_pem};
                 },
                 ""},
        PairCase{"WithItsIntermediate",
                 [](const Material& m) {
                   return issuedBy(m, m.intermediate, m.intermediate.cert_pem, "");
                 },
                 ""},
        PairCase{"WithA1024BitIntermediate",
                 [](const Material& m) {
                   return issuedBy(m, m.weak_intermediate, m.weak_intermediate.cert_pem, "");
                 },
                 std::string("CA \"CN=kestrune-weak-intermediate\" of its chain: ") + kKeyTooSmall},
        PairCase{"WithASHA1SignedIntermediate",
                 [](const Material& m) {
                   return issuedBy(m, m.sha1_intermediate, m.sha1_intermediate.cert_pem, "");
                 },
                 std::string("CA \"CN=kestrune-sha1-intermediate\" of its chain: ") + kSHA1TooWeak},
        // Without a chain in its file, the server sends the issuers it finds
        // among the client CAs.
        PairCase{"IssuedByA1024BitCAOfTheBundle",
                 [](const Material& m) { return issuedBy(m, m.weak_ca, "", m.weak_ca.cert_pem); },
                 std::string("CA \"CN=kestrune-weak-ca\" of its chain: ") + kKeyTooSmall},
        PairCase{"IssuedByASHA1SignedIntermediateOfTheBundle",
                 [](const Material& m) {
                   return issuedBy(m, m.sha1_intermediate, "", m.sha1_intermediate.cert_pem);
                 },
                 std::string("CA \"CN=kestrune-sha1-intermediate\" of its chain: ") + kSHA1TooWeak},
        PairCase{"IssuedByA1024BitCAOutsideTheBundle",
                 [](const Material& m) { return issuedBy(m, m.weak_ca, "", ""); }, ""},
        PairCase{
            "IssuedByASHA1SignedRootOfTheBundle",
            [](const Material& m) { return issuedBy(m, m.sha1_root, "", m.sha1_root.cert_pem); },
            ""}),
    [](const auto& param) { return param.param.name; });

// ---- the client CAs ----

struct ClientCACase {
  std::string name;
  std::function<KeyPair(const Material&)> ca;
  std::string refusal;  // CheckClientCA's error; empty when its clients are served
};

class ClientCATest : public ::testing::TestWithParam<ClientCACase> {};

// The check refuses exactly the CAs of the bundle whose clients the real
// server refuses, and says why.
TEST_P(ClientCATest, CheckAgreesWithTheRealServer) {
  const Material& m = material();
  const KeyPair ca = GetParam().ca(m);
  const std::vector<X509Ptr> parsed = ClientCACertificates(ca.cert_pem);
  ASSERT_EQ(parsed.size(), 1u);
  const std::string refusal = refusalOf(CheckClientCA(*parsed.front()));
  EXPECT_EQ(refusal, GetParam().refusal);

  const KeyPair server = Material::server(m.ca);
  const RealServer real(server.cert_pem, server.key_pem, m.ca.cert_pem + ca.cert_pem);
  EXPECT_TRUE(real.Answers(m.client));
  EXPECT_EQ(real.Answers(Material::leaf("kestrune-other-client", ca)), refusal.empty());
}

// A CA with `change` made to the options of a fresh one.
std::function<KeyPair(const Material&)> caWith(std::function<void(CertOptions&)> change) {
  return [change = std::move(change)](const Material&) {
    CertOptions opts = caOptions("kestrune-other-ca");
    change(opts);
    return NewCert(opts);
  };
}

constexpr std::string_view kNotAnIssuer = "not usable as an issuer of client certificates: ";

INSTANTIATE_TEST_SUITE_P(
    Cases, ClientCATest,
    ::testing::Values(
        ClientCACase{"Good", caWith([](CertOptions&) {}), ""},
        ClientCACase{"KeyOf1024Bits", [](const Material& m) { return m.weak_ca; }, kKeyTooSmall},
        // A CA of the bundle ends its clients' chains: its own signature
        // is not checked, be it self-made or its issuer's.
        ClientCACase{"SelfSignedWithSHA1", [](const Material& m) { return m.sha1_root; }, ""},
        ClientCACase{"IntermediateSignedWithSHA1",
                     [](const Material& m) { return m.sha1_intermediate; }, ""},
        ClientCACase{"IntermediateBesideItsRoot", [](const Material& m) { return m.intermediate; },
                     ""},
        ClientCACase{"IntermediateWithoutItsRoot",
                     [](const Material&) {
                       const KeyPair root = NewCA("kestrune-other-root");
                       return NewCert(caOptions("kestrune-other-intermediate"), &root);
                     },
                     ""},
        ClientCACase{
            "KeyUsageWithoutCertificateSigning",
            caWith([](CertOptions& o) { o.key_usage = "critical,digitalSignature,cRLSign"; }),
            std::string(kNotAnIssuer) + "its key usage does not include certificate signing"},
        ClientCACase{"NoBasicConstraints",
                     caWith([](CertOptions& o) { o.basic_constraints = false; }), ""},
        ClientCACase{"NotACA", caWith([](CertOptions& o) {
                       o.is_ca = false;
                       o.key_usage = "critical,keyCertSign";
                     }),
                     std::string(kNotAnIssuer) + "not a CA certificate"},
        ClientCACase{"ExtendedKeyUsageServerOnly",
                     caWith([](CertOptions& o) { o.server_auth = true; }),
                     std::string(kNotAnIssuer) +
                         "its extended key usage does not include client authentication"},
        ClientCACase{"ExtendedKeyUsageClient", caWith([](CertOptions& o) { o.client_auth = true; }),
                     ""}),
    [](const auto& param) { return param.param.name; });

// ---- the bundle ----

TEST(ClientCABundleTest, ServesWhenAnyCAOfTheBundleIsUsable) {
  const Material& m = material();
  auto usable = LoadClientCAs(m.weak_ca.cert_pem + m.ca.cert_pem);
  ASSERT_TRUE(usable) << usable.error().message();
  EXPECT_EQ(usable->size(), 2u);

  auto none = LoadClientCAs(m.weak_ca.cert_pem);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), std::string("CA \"CN=kestrune-weak-ca\": ") + kKeyTooSmall);

  auto empty = LoadClientCAs("no certificate\n" + m.weak_key);
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().Is(errAppendClientCACert));
}

TEST(ClientCABundleTest, EveryCertificateOfACADocumentIsChecked) {
  const Material& m = material();
  const auto check = [](const std::string& pem) {
    return refusalOf(CheckClientCAs(ClientCACertificates(pem)));
  };
  EXPECT_EQ(check(m.ca.cert_pem + m.sha1_root.cert_pem), "");
  EXPECT_EQ(check(m.weak_ca.cert_pem), kKeyTooSmall);
  EXPECT_EQ(check(m.ca.cert_pem + m.weak_ca.cert_pem),
            std::string("CA \"CN=kestrune-weak-ca\": ") + kKeyTooSmall);
  // What the server does not take into its bundle is not looked at.
  EXPECT_EQ(check("comment\n" + m.weak_key), "");
}

TEST(ClientCABundleTest, EachCertificateIsFoundWithTheEndOfItsBlock) {
  const Material& m = material();
  const std::string first = "comment\n" + m.ca.cert_pem;
  const std::string text = first + m.weak_key + m.weak_ca.cert_pem + "tail\n";
  std::vector<size_t> ends;
  const std::vector<X509Ptr> cas = ClientCACertificates(text, &ends);
  ASSERT_EQ(cas.size(), 2u);
  EXPECT_EQ(ends, (std::vector<size_t>{first.size(), text.size() - 5}));
}

}  // namespace
}  // namespace kestrune::pki
