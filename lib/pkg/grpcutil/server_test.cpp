#include "lib/pkg/grpcutil/server.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>
#include <gtest/gtest.h>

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
  // GracefulStop returned only after the call had been answered.
  ASSERT_EQ(call.wait_for(0ms), std::future_status::ready);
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
  EXPECT_EQ(CallEcho(channel, std::string(17, 'a')).status.error_code(), ::grpc::StatusCode::RESOURCE_EXHAUSTED);
}

}  // namespace
}  // namespace kestrune::lib::grpcutil
