#include "lib/pkg/grpcutil/server.h"

#include <arpa/inet.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <iostream>
#include <mutex>
#include <thread>
#include <utility>

#include "testing/echo_service.h"
#include "testing/testpki.h"
#include "testing/wait.h"

namespace kestrune::lib::grpcutil {
namespace {

using kestrune::testing::CallEcho;
using kestrune::testing::EchoResult;
using kestrune::testing::EchoService;
using kestrune::testing::Eventually;
using kestrune::testing::kEchoMethod;

using namespace std::chrono_literals;

// A server with `service`, serving on a loopback listener in a thread of its
// own; clear text unless other `credentials` are given.
class Serving {
 public:
  explicit Serving(
      ::grpc::Service* service, std::vector<ServerOption> options = {},
      ConnectionLimits limits = {},
      std::shared_ptr<::grpc::ServerCredentials> credentials = ::grpc::InsecureServerCredentials())
      : server_(std::move(credentials), std::move(options), limits) {
    server_.RegisterService(service);
    auto listener = Listen("tcp", "127.0.0.1:0");
    EXPECT_TRUE(listener);
    listener_ = std::move(*listener);
    address_ = listener_->Address();
    served_ = std::async(std::launch::async, [this] { return server_.Serve(*listener_); });
  }
  ~Serving() {
    server_.Stop();
    if (served_.valid()) served_.wait();
  }

  Server& server() { return server_; }
  const std::string& Address() const { return address_; }
  errors::Status Served() { return served_.get(); }
  std::future_status WaitServed(std::chrono::milliseconds d) { return served_.wait_for(d); }

  // A new channel to the server, in clear text unless other `credentials`
  // are given (a TLS server is then taken to be "localhost").
  std::shared_ptr<::grpc::Channel> Channel(
      const std::shared_ptr<::grpc::ChannelCredentials>& credentials =
          ::grpc::InsecureChannelCredentials()) const {
    ::grpc::ChannelArguments args;
    args.SetMaxSendMessageSize(-1);
    args.SetInt("grpc.testing.fixed_reconnect_backoff_ms", 100);
    args.SetSslTargetNameOverride("localhost");
    return ::grpc::CreateCustomChannel(address_, credentials, args);
  }

 private:
  Server server_;
  std::optional<Listener> listener_;
  std::string address_;
  std::future<errors::Status> served_;
};

TEST(ServerTest, ServesUntilGracefullyStopped) {
  EchoService echo;
  Serving serving(&echo);
  auto channel = serving.Channel();
  for (int i = 0; i < 3; ++i) {
    const EchoResult result = CallEcho(channel, "ping");
    ASSERT_TRUE(result.status.ok()) << result.status.error_message();
    EXPECT_EQ(result.reply, "ping");
  }
  // Every new connection is handed over, not only the first.
  EXPECT_TRUE(CallEcho(serving.Channel(), "again").status.ok());

  serving.server().GracefulStop();
  EXPECT_TRUE(serving.Served());
  EXPECT_FALSE(CallEcho(serving.Channel(), "late", 1s).status.ok());
}

TEST(ServerTest, GracefulStopLetsRunningCallsFinish) {
  std::atomic<bool> entered = false;
  EchoService slow([&](::grpc::ServerContext*) {
    entered = true;
    std::this_thread::sleep_for(500ms);
  });
  Serving serving(&slow);
  auto call = std::async(std::launch::async, [&] { return CallEcho(serving.Channel(), "slow"); });
  ASSERT_TRUE(Eventually([&] { return entered.load(); })) << "the call never reached its handler";
  serving.server().GracefulStop();
  ASSERT_EQ(call.wait_for(5s), std::future_status::ready);
  const EchoResult result = call.get();
  EXPECT_TRUE(result.status.ok()) << result.status.error_message();
  EXPECT_EQ(result.reply, "slow");
}

TEST(ServerTest, StopCutsOffCallsWithoutWaitingForTheirHandlers) {
  std::atomic<bool> entered = false;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  EchoService stuck([&](::grpc::ServerContext*) {
    entered = true;
    released.wait();
  });
  Serving serving(&stuck);
  auto call = std::async(std::launch::async, [&] { return CallEcho(serving.Channel(), "stuck"); });
  if (!Eventually([&] { return entered.load(); })) {
    release.set_value();
    FAIL() << "the call never reached its handler";
  }

  // A graceful stop waits for the stuck handler ...
  auto graceful = std::async(std::launch::async, [&] { serving.server().GracefulStop(); });
  EXPECT_EQ(graceful.wait_for(300ms), std::future_status::timeout);
  // ... a forced one does not, and the client learns at once.
  serving.server().Stop();
  ASSERT_EQ(call.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(call.get().status.ok());
  EXPECT_EQ(serving.WaitServed(5s), std::future_status::ready);

  release.set_value();
  graceful.wait();
}

TEST(ServerTest, ServeAfterAStopReturnsAtOnce) {
  Server server(::grpc::InsecureServerCredentials(), {});
  EchoService echo;
  server.RegisterService(&echo);
  server.GracefulStop();
  auto listener = Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(listener);
  EXPECT_TRUE(server.Serve(*listener));
}

TEST(ServerTest, RefusesRequestsAbove4MiBBeforeTheHandler) {
  EchoService echo;
  Serving serving(&echo);
  auto channel = serving.Channel();
  constexpr size_t kLimit = 4 * 1024 * 1024;

  const EchoResult at_limit = CallEcho(channel, std::string(kLimit, 'a'));
  EXPECT_TRUE(at_limit.status.ok()) << at_limit.status.error_message();
  EXPECT_EQ(echo.calls, 1);

  const EchoResult above = CallEcho(channel, std::string(kLimit + 1, 'a'));
  EXPECT_EQ(above.status.error_code(), ::grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(echo.calls, 1);
}

TEST(ServerTest, AppliesOptionsInOrder) {
  EchoService echo;
  std::vector<ServerOption> options{
      [](::grpc::ServerBuilder& b) { b.SetMaxReceiveMessageSize(8); },
      [](::grpc::ServerBuilder& b) { b.SetMaxReceiveMessageSize(16); },
  };
  Serving serving(&echo, std::move(options));
  auto channel = serving.Channel();
  EXPECT_TRUE(CallEcho(channel, std::string(16, 'a')).status.ok());
  EXPECT_EQ(CallEcho(channel, std::string(17, 'a')).status.error_code(),
            ::grpc::StatusCode::RESOURCE_EXHAUSTED);
}

// A TCP connection to the loopback port of `address` ("IP:port") from the
// loopback address `source`, with receives that give up after 30 seconds.
int connectTo(const std::string& address, const char* source = "127.0.0.1") {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source, &from.sin_addr);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1))));
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&in), sizeof in), 0);
  const timeval limit{.tv_sec = 30, .tv_usec = 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

// Whether the server has closed `fd` by now (with `flags` 0: within the
// receive timeout), reading and dropping what it sent. A server that closes a
// connection with bytes it never read resets it.
bool closedByServer(int fd, int flags = MSG_DONTWAIT) {
  char buffer[4096];
  ssize_t received = 0;
  do {
    received = recv(fd, buffer, sizeof buffer, flags);
  } while (received > 0);
  return received == 0 || errno == ECONNRESET;
}

// The first flight of a TLS 1.3 client: its ClientHello.
std::string clientHello() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, in, out);
  SSL_set_connect_state(ssl);
  (void)SSL_do_handshake(ssl);  // wants the server's answer
  char* data = nullptr;
  const long length = BIO_get_mem_data(out, &data);
  std::string hello(data, static_cast<size_t>(length));
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return hello;
}

// The CA of the test TLS server.
const kestrune::testing::KeyPair& testCA() {
  static const auto* const ca = new kestrune::testing::KeyPair(kestrune::testing::NewCA("test CA"));
  return *ca;
}

// A TLS server's credentials: a certificate for "localhost" of testCA().
std::shared_ptr<::grpc::ServerCredentials> tlsCredentials() {
  const kestrune::testing::KeyPair server = kestrune::testing::NewLeaf("localhost", testCA());
  ::grpc::SslServerCredentialsOptions options;
  options.pem_key_cert_pairs.push_back({server.key_pem, server.cert_pem});
  return ::grpc::SslServerCredentials(options);
}

// gRPC builds its TLS context only when it starts the server's port, and an
// external acceptor whose port did not start drops every connection without a
// word: such a server must fail to start rather than take connections.
TEST(ServerTest, StartFailsWhenGRPCCannotStartThePort) {
  const kestrune::testing::KeyPair ca = kestrune::testing::NewCA("test CA");
  const kestrune::testing::KeyPair leaf = kestrune::testing::NewLeaf("localhost", ca, true, true);
  const kestrune::testing::KeyPair other = kestrune::testing::NewLeaf("localhost", ca, true, true);
  // A certificate with the key of another: its TLS context cannot be built.
  ::grpc::SslServerCredentialsOptions options;
  options.pem_key_cert_pairs.push_back({other.key_pem, leaf.cert_pem});
  const struct {
    const char* name;
    std::shared_ptr<::grpc::ServerCredentials> credentials;
    std::string error;
  } cases[] = {
      {"clear text", ::grpc::InsecureServerCredentials(), ""},
      {"TLS", tlsCredentials(), ""},
      {"TLS that gRPC refuses", ::grpc::SslServerCredentials(options),
       "grpc: the server takes no connections"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EchoService echo;
    Server server(c.credentials, {}, {.handshake_timeout = 200ms});
    server.RegisterService(&echo);
    const errors::Status started = server.Start();
    EXPECT_EQ(started ? "" : started.error().message(), c.error);
    // Serving starts the same way, and a failed start accepts nothing.
    auto listener = Listen("tcp", "127.0.0.1:0");
    ASSERT_TRUE(listener);
    auto served = std::async(std::launch::async, [&] { return server.Serve(*listener); });
    if (!c.error.empty()) {
      ASSERT_EQ(served.wait_for(10s), std::future_status::ready);
      const errors::Status status = served.get();
      EXPECT_EQ(status ? "" : status.error().message(), c.error);
      continue;
    }
    server.GracefulStop();
    EXPECT_TRUE(served.get());
  }
}

// A TLS client's credentials, trusting testCA().
std::shared_ptr<::grpc::ChannelCredentials> tlsClientCredentials() {
  ::grpc::SslCredentialsOptions options;
  options.pem_root_certs = testCA().cert_pem;
  return ::grpc::SslCredentials(options);
}

TEST(ServerTest, ClosesConnectionsThatDoNotCompleteTheirHandshakeInTime) {
  const std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  const struct {
    const char* name;
    bool tls;
    std::string sent;
  } cases[] = {
      {"silent, clear text", false, ""},
      {"half a preface", false, preface.substr(0, 12)},
      {"preface without settings", false, preface},
      {"silent, TLS", true, ""},
      // Handed over with a complete opening; gRPC's handshake then times out.
      {"ClientHello, then silent", true, clientHello()},
  };
  EchoService echo;
  const ConnectionLimits limits{.handshake_timeout = 200ms};
  Serving clear(&echo, {}, limits);
  Serving tls(&echo, {}, limits, tlsCredentials());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = connectTo(c.tls ? tls.Address() : clear.Address());
    ASSERT_EQ(send(fd, c.sent.data(), c.sent.size(), 0), static_cast<ssize_t>(c.sent.size()));
    EXPECT_TRUE(closedByServer(fd, /*flags=*/0));
    close(fd);
  }
}

TEST(ServerTest, SilentConnectionsDoNotKeepARealClientOut) {
  constexpr size_t kWaiting = 8;
  constexpr int kSilent = 100;
  EchoService echo;
  // Patience far beyond the test's run, however slow the machine: only the
  // room's size closes silent connections here.
  Serving serving(&echo, {}, {.handshake_timeout = 10min, .waiting = kWaiting});
  std::vector<int> silent;
  for (int i = 0; i < kSilent; ++i) silent.push_back(connectTo(serving.Address()));

  EXPECT_TRUE(CallEcho(serving.Channel(), "real").status.ok());
  // The room holds the latest few; the server closed every other one.
  int closed = 0;
  EXPECT_TRUE(Eventually([&] {
    closed = static_cast<int>(
        std::count_if(silent.begin(), silent.end(), [](int fd) { return closedByServer(fd); }));
    return closed >= kSilent - static_cast<int>(kWaiting);
  })) << closed << " closed";
  EXPECT_LT(closed, kSilent) << "the room holds none";
  for (const int fd : silent) close(fd);
}

// The HTTP/2 opening of a client: the preface and an empty SETTINGS frame.
const std::string kOpening =
    std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string("\0\0\0\x04\0\0\0\0\0", 9);

TEST(ServerTest, GracefulStopClosesIdleConnectionsAtOnce) {
  EchoService echo;
  Serving clear(&echo);
  Serving tls(&echo, {}, {}, tlsCredentials());
  const struct {
    const char* name;
    Serving& serving;
    std::shared_ptr<::grpc::ChannelCredentials> credentials;
  } cases[] = {
      {"clear text", clear, ::grpc::InsecureChannelCredentials()},
      {"TLS", tls, tlsClientCredentials()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A client that called once and then sits idle: gRPC's client reads such
    // a connection only every 5 seconds.
    const auto idle = c.serving.Channel(c.credentials);
    const EchoResult once = CallEcho(idle, "once");
    ASSERT_TRUE(once.status.ok()) << once.status.error_code() << " " << once.status.error_message();
    const auto start = std::chrono::steady_clock::now();
    c.serving.server().GracefulStop();
    const auto took = std::chrono::steady_clock::now() - start;
    std::cout << "[figures] graceful stop with an idle " << c.name
              << " connection: " << std::chrono::duration<double, std::milli>(took).count()
              << " ms\n";
    EXPECT_LT(took, 2s);
    EXPECT_TRUE(c.serving.Served());
  }
}

TEST(ServerTest, GracefulStopClosesIdleConnectionsOnceRunningCallsEnd) {
  std::atomic<bool> entered = false;
  EchoService slow([&](::grpc::ServerContext*) {
    entered = true;
    std::this_thread::sleep_for(500ms);
  });
  Serving serving(&slow);
  const auto idle = serving.Channel();
  auto call = std::async(std::launch::async, [&] { return CallEcho(serving.Channel(), "slow"); });
  ASSERT_TRUE(Eventually([&] { return entered.load(); })) << "the call never reached its handler";
  // Connected while the call runs, and idle.
  const int opened = connectTo(serving.Address());
  ASSERT_EQ(send(opened, kOpening.data(), kOpening.size(), 0),
            static_cast<ssize_t>(kOpening.size()));
  char settings[9];
  ASSERT_EQ(recv(opened, settings, sizeof settings, MSG_WAITALL), 9) << "not in gRPC's hands";

  const auto start = std::chrono::steady_clock::now();
  serving.server().GracefulStop();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 300ms) << "did not wait for the running call";
  EXPECT_LT(took, 3s);
  const EchoResult result = call.get();
  EXPECT_TRUE(result.status.ok()) << result.status.error_message();
  EXPECT_TRUE(closedByServer(opened, /*flags=*/0));
  close(opened);
}

TEST(ServerTest, ClosesConnectionsThatStayIdle) {
  EchoService echo;
  Serving serving(&echo, {}, {.idle_timeout = 300ms});
  const auto channel = serving.Channel();
  ASSERT_TRUE(CallEcho(channel, "once").status.ok());
  ASSERT_EQ(channel->GetState(false), GRPC_CHANNEL_READY);
  // Told to go away, the client lets the connection go ...
  EXPECT_TRUE(
      channel->WaitForStateChange(GRPC_CHANNEL_READY, std::chrono::system_clock::now() + 10s));
  EXPECT_NE(channel->GetState(false), GRPC_CHANNEL_READY);
  // ... and connects again for its next call.
  EXPECT_TRUE(CallEcho(channel, "again").status.ok());
}

TEST(ServerTest, CapsConnectionsPerAddressAndTellsOfEachBurstOnce) {
  constexpr size_t kPerAddress = 4;
  constexpr int kFlood = 40;
  std::mutex mu;
  std::vector<std::pair<ShedReason, size_t>> told;
  EchoService echo;
  Serving serving(&echo, {}, {.per_address = kPerAddress});
  serving.server().OnShed([&](ShedReason reason, size_t count) {
    std::lock_guard lock(mu);
    told.emplace_back(reason, count);
  });
  const auto genuine = serving.Channel();
  ASSERT_TRUE(CallEcho(genuine, "before").status.ok());

  // Connections from another address that open HTTP/2 and then idle.
  std::vector<int> flood;
  for (int i = 0; i < kFlood; ++i) {
    flood.push_back(connectTo(serving.Address(), "127.0.0.2"));
    ASSERT_EQ(send(flood.back(), kOpening.data(), kOpening.size(), 0),
              static_cast<ssize_t>(kOpening.size()));
  }
  EXPECT_TRUE(CallEcho(genuine, "during").status.ok());
  EXPECT_TRUE(CallEcho(serving.Channel(), "new").status.ok());

  EXPECT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return !told.empty();
  })) << "the burst was never told";
  // The closed ones are gone; the latest few are still open.
  int closed = 0;
  for (const int fd : flood) closed += closedByServer(fd) ? 1 : 0;
  EXPECT_EQ(closed, kFlood - static_cast<int>(kPerAddress));
  EXPECT_TRUE(CallEcho(genuine, "after").status.ok());

  // Serving ends by telling what is left to tell: the burst was told once,
  // whole, and nothing more came of it.
  serving.server().GracefulStop();
  EXPECT_TRUE(serving.Served());
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(told, (std::vector<std::pair<ShedReason, size_t>>{
                        {ShedReason::kAddressLimit, kFlood - kPerAddress}}));
  }
  for (const int fd : flood) close(fd);
}

}  // namespace
}  // namespace kestrune::lib::grpcutil
