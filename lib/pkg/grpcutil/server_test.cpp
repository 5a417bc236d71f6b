#include "lib/pkg/grpcutil/server.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <latch>
#include <thread>

#include "lib/pkg/grpcutil/echo_service_test.h"

namespace kestrune::lib::grpcutil {
namespace {

using namespace std::chrono_literals;

// A clear-text server with `service`, serving on a loopback listener in a
// thread of its own.
class Serving {
 public:
  explicit Serving(::grpc::Service* service, std::vector<ServerOption> options = {})
      : server_(::grpc::InsecureServerCredentials(), std::move(options)) {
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

  std::shared_ptr<::grpc::Channel> Channel() const {
    ::grpc::ChannelArguments args;
    args.SetMaxSendMessageSize(-1);
    args.SetInt("grpc.testing.fixed_reconnect_backoff_ms", 100);
    return ::grpc::CreateCustomChannel(address_, ::grpc::InsecureChannelCredentials(), args);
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
  std::latch entered(1);
  EchoService slow([&](::grpc::ServerContext*) {
    entered.count_down();
    std::this_thread::sleep_for(500ms);
  });
  Serving serving(&slow);
  auto call = std::async(std::launch::async, [&] { return CallEcho(serving.Channel(), "slow"); });
  entered.wait();
  serving.server().GracefulStop();
  ASSERT_EQ(call.wait_for(5s), std::future_status::ready);
  const EchoResult result = call.get();
  EXPECT_TRUE(result.status.ok()) << result.status.error_message();
  EXPECT_EQ(result.reply, "slow");
}

TEST(ServerTest, StopCutsOffCallsWithoutWaitingForTheirHandlers) {
  std::latch entered(1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  EchoService stuck([&](::grpc::ServerContext*) {
    entered.count_down();
    released.wait();
  });
  Serving serving(&stuck);
  auto call = std::async(std::launch::async, [&] { return CallEcho(serving.Channel(), "stuck"); });
  entered.wait();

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

TEST(ServerTest, ClosesConnectionsThatNeverCompleteTheHandshake) {
  // The framework's handshake limit (120 s) holds for handed-over connections;
  // shortened here to be seen.
  EchoService echo;
  Serving serving(&echo, {[](::grpc::ServerBuilder& b) {
    b.AddChannelArgument(GRPC_ARG_SERVER_HANDSHAKE_TIMEOUT_MS, 200);
  }});
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  const std::string address = serving.Address();
  in.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1))));
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&in), sizeof in), 0);
  timeval limit{.tv_sec = 30, .tv_usec = 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  // The server speaks first (its HTTP/2 settings), then gives up on the client.
  char buffer[256];
  ssize_t received = 0;
  do {
    received = recv(fd, buffer, sizeof buffer, 0);
  } while (received > 0);
  EXPECT_EQ(received, 0) << "the server should close the silent connection";
  close(fd);
}

}  // namespace
}  // namespace kestrune::lib::grpcutil
